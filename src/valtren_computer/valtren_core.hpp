// Shared declarations: references, interned names, module state, the call context, VALTREN_FUNCTION.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

namespace py = pybind11;

namespace valtren {

inline constexpr const char* kModuleName = "valtren_computer.valtren_core";

inline constexpr const char* kSetupErrorMessage =
    "Invalid setup! Please call 'import valtren_computer as cc' and set up with Tubrix "
    "installation directory.";

// ---- References and results --------------------------------------------------------------
// Errors travel by return value, as in CPython itself: an empty Ref, an empty Truth or a
// false bool means "a Python error is set". No C++ exception is thrown on any of these paths.

using Ref = py::object;  // an owned reference, or empty after an error

inline Ref steal(PyObject* object) {
    return py::reinterpret_steal<py::object>(object);
}
inline Ref borrow(PyObject* object) {
    return py::reinterpret_borrow<py::object>(object);
}
inline Ref none() {
    return borrow(Py_None);
}
// Hands a result over to the interpreter (empty stays NULL).
inline PyObject* give(Ref&& result) {
    return result.release().ptr();
}

using Truth = std::optional<bool>;  // true, false, or empty after an error

// A failing step returns `failed` once the Python error is set (by the C-API call that
// failed, or by Call::raise): the one tag converts to the failing value of every result
// type, so the failing path reads the same whatever the function returns.
struct Failed {
    operator PyObject*() const noexcept { return nullptr; }
    operator Ref() const noexcept { return {}; }
    operator Truth() const noexcept { return std::nullopt; }
    operator bool() const noexcept { return false; }
};
inline constexpr Failed failed{};

// ---- Interned names ----------------------------------------------------------------------
// Every attribute, key, global and literal str that the bodies use, created once per module.

// clang-format off
#define VALTREN_NAMES(X)                                                                  \
    /* module state */                                                                    \
    X(_validSetup_, "_validSetup_") X(_validTubrix_, "_validTubrix_")                     \
    X(_validFramrix_, "_validFramrix_") X(_settingsPath_, "_settingsPath_")               \
    X(_dataSourcesPath_, "_dataSourcesPath_") X(_CultureInfo_, "_CultureInfo_")           \
    X(_exePath_, "_exePath_") X(_dllPath_, "_dllPath_") X(_Roruz_, "_Roruz_")             \
    X(_Durvan_, "_Durvan_") X(_dlls_, "_dlls_") X(_Solution_, "_Solution_")               \
    X(_dataPath_, "_dataPath_") X(_projectPath_, "_projectPath_")                         \
    X(_Application_, "_Application_") X(_commandController_, "_commandController_")       \
    X(_tempDirectory_, "_tempDirectory_")                                                 \
    /* imports */                                                                         \
    X(enum_, "enum") X(Enum, "Enum") X(os, "os") X(clr, "clr") X(ctypes, "ctypes") X(pythoncom, "pythoncom") \
    X(json, "json") X(threading, "threading") X(shutil, "shutil") X(tempfile, "tempfile") \
    X(uuid, "uuid")                                                                       \
    /* built-ins, resolved as a function body resolves them */                            \
    X(print, "print") X(open, "open") X(str, "str") X(int_, "int") X(isinstance, "isinstance") \
    X(Exception, "Exception") X(EnvironmentError, "EnvironmentError")                     \
    X(FileNotFoundError, "FileNotFoundError")                                             \
    /* module functions called by name */                                                 \
    X(load_dll, "load_dll") X(FindSolverPaths, "FindSolverPaths")                         \
    X(FindDataProjectPaths, "FindDataProjectPaths") X(loadKelm, "loadKelm")               \
    X(createKelm, "createKelm") X(writeFreFile, "writeFreFile")                           \
    X(disposeSolution, "disposeSolution") X(solvePipingModel, "solvePipingModel")         \
    X(solveStructureModel, "solveStructureModel") X(_DurvanSolve, "_DurvanSolve")         \
    X(_RoruzSolve, "_RoruzSolve") X(find_first_file, "find_first_file")                   \
    X(addProject, "addProject") X(addStudy, "addStudy")                                   \
    /* attributes and methods */                                                          \
    X(path, "path") X(exists, "exists") X(isdir, "isdir") X(isfile, "isfile")             \
    X(islink, "islink") X(isjunction, "isjunction") X(join, "join") X(dirname, "dirname") \
    X(basename, "basename") X(splitext, "splitext") X(realpath, "realpath")               \
    X(normcase, "normcase") X(listdir, "listdir") X(makedirs, "makedirs") X(remove, "remove") \
    X(replace, "replace") X(chdir, "chdir") X(getcwd, "getcwd") X(fsdecode, "fsdecode")   \
    X(sep, "sep") X(altsep, "altsep") X(curdir, "curdir") X(rstrip, "rstrip")             \
    X(startswith, "startswith") X(lower, "lower") X(endswith, "endswith")                 \
    X(append, "append") X(load, "load") X(close, "close") X(copy, "copy")                 \
    X(copytree, "copytree") X(rmtree, "rmtree") X(gettempdir, "gettempdir")               \
    X(uuid4, "uuid4") X(hex, "hex") X(AddReference, "AddReference") X(CDLL, "CDLL")       \
    X(Thread, "Thread") X(daemon, "daemon") X(setDaemon, "setDaemon") X(start, "start")   \
    X(join_thread, "join") X(acquire, "acquire") X(release, "release") X(add, "add")      \
    X(CoInitialize, "CoInitialize") X(CoUninitialize, "CoUninitialize") X(value, "value") \
    X(CurrentThread, "CurrentThread") X(CurrentCulture, "CurrentCulture")                 \
    X(CurrentUICulture, "CurrentUICulture") X(SetApplication, "SetApplication")           \
    X(LoadFromFile, "LoadFromFile") X(SaveToFile, "SaveToFile") X(Layers, "Layers")       \
    X(Add, "Add") X(CalculationCode, "CalculationCode") X(Initialize, "Initialize")       \
    X(GetSettingsController, "GetSettingsController") X(GetSettingValue, "GetSettingValue") \
    X(WriteFreFile, "WriteFreFile") X(model, "model")                                     \
    X(NeedToReloadModelAfterCommand, "NeedToReloadModelAfterCommand")                     \
    X(NeedToSaveModelAfterCommand, "NeedToSaveModelAfterCommand") X(AddCommand, "AddCommand") \
    X(IgnoreWarnings, "IgnoreWarnings") X(Run, "Run") X(GetAnalysisModel, "GetAnalysisModel") \
    X(Dispose, "Dispose") X(BuildAnalysisModel, "BuildAnalysisModel")                     \
    X(CreateNewProject, "CreateNewProject") X(GetStudy, "GetStudy")                       \
    X(AddEmptyStudy, "AddEmptyStudy") X(SetCurrentStudy, "SetCurrentStudy")               \
    X(DeleteCurrentStudy, "DeleteCurrentStudy") X(DuplicateCurrentStudy, "DuplicateCurrentStudy") \
    X(GetCurrentStudyName, "GetCurrentStudyName") X(RenameCurrentStudy, "RenameCurrentStudy") \
    X(ExportObjectToJson, "ExportObjectToJson")                                           \
    X(FindNamespaceAndAssemblyFromClassName, "FindNamespaceAndAssemblyFromClassName")     \
    X(Item1, "Item1") X(Item2, "Item2") X(Tubrix, "Tubrix") X(Framrix, "Framrix")         \
    /* keyword arguments and keys */                                                      \
    X(target, "target") X(args, "args") X(encoding, "encoding") X(dirs_exist_ok, "dirs_exist_ok") \
    X(ignore_errors, "ignore_errors") X(Families, "Families") X(SubFamilies, "SubFamilies") \
    X(Settings, "Settings") X(Name, "Name") X(Value, "Value")                             \
    X(CurrentDatasDirectory, "CurrentDatasDirectory")                                     \
    X(CurrentProjectsDirectory, "CurrentProjectsDirectory")                               \
    /* .NET namespaces and types */                                                       \
    X(System_Globalization, "System.Globalization") X(CultureInfo, "CultureInfo")         \
    X(System_Threading, "System.Threading") X(System_Windows, "System.Windows") X(Point, "Point") \
    X(Valtren_SDK, "Valtren.SDK") X(ValtrenApplication, "ValtrenApplication")             \
    X(ValtrenModule, "ValtrenModule") X(ValtrenClassInspector, "ValtrenClassInspector")   \
    X(Valtren_Tubrix_Core, "Valtren.Tubrix.Core") X(CommandController, "CommandController") \
    X(Model, "Model") X(Layer, "Layer") X(DVLibrary, "DVLibrary") X(CustomCommand, "CustomCommand") \
    X(PipingCode, "PipingCode") X(StructureCode, "StructureCode") X(Solution, "Solution")  \
    X(Valtren_Tubrix_Project, "Valtren.Tubrix.Project") X(ProjectViewModel, "ProjectViewModel") \
    X(Valtren_Durvan_Core, "Valtren.Durvan.Core") X(DurvanSolver, "DurvanSolver")         \
    X(Valtren_Roruz_Core, "Valtren.Roruz.Core") X(RoruzSolver, "RoruzSolver")             \
    /* literal arguments */                                                               \
    X(empty, "") X(mscorlib, "mscorlib") X(en_US, "en-US") X(Extensions, "Extensions")     \
    X(read_mode, "r") X(utf_8, "utf-8") X(dot_fre, ".fre") X(dot_thf, ".thf") X(dot_kelm, ".kelm") \
    X(dot_project, ".project") X(conception_fre, "conception.fre") X(zero, "0")           \
    X(Valtren_SDK_dll, "Valtren.SDK.dll") X(Valtren_Tubrix_Core_dll, "Valtren.Tubrix.Core.dll") \
    X(Valtren_Tubrix_Project_dll, "Valtren.Tubrix.Project.dll") X(Valtren_Helper_dll, "Valtren.Helper.dll") \
    X(Valtren_Roruz_Core_dll, "Valtren.Roruz.Core.dll") X(Valtren_Durvan_Core_dll, "Valtren.Durvan.Core.dll") \
    X(Valtren_Durvan_lib, "Valtren.Durvan.lib") X(RORUZ, "RORUZ") X(DURVAN, "DURVAN") X(TUBRIX, "TUBRIX") \
    X(PATH, "PATH") X(WINDOWS_SOLVER_PATH_2025, "WINDOWS SOLVER PATH 2025") X(SOLVER_PATH, "SOLVER PATH") \
    X(MAX_FIELD_LENGTH, "MAX FIELD LENGTH") X(ROTATION_UNITS, "ROTATION UNITS") X(Degrees, "Degrees") \
    X(Milliradians, "Milliradians") X(GENERATE_RESTRAINTS_INLINE, "GENERATE RESTRAINTS INLINE") \
    X(GENERATE_DLCS_INLINE, "GENERATE DLCS INLINE") X(GENERATE_INDI_INLINE, "GENERATE INDI INLINE") \
    X(USE_IMPERIAL_NOTATION, "USE IMPERIAL NOTATION") X(Roruz, "Roruz") X(Durvan, "Durvan")         \
    /* logging, failure records and paths */                                              \
    X(isEnabledFor, "isEnabledFor") X(log, "log") X(last, "last") X(SolveFailure, "SolveFailure") \
    X(reason, "reason") X(solver, "solver") X(status, "status") X(exception, "exception")  \
    X(traceback, "traceback") X(abspath, "abspath") X(isabs, "isabs") X(dunder_fspath, "__fspath__") X(fspath, "fspath") X(is_alive, "is_alive") \
    X(made_sandbox, "made_sandbox") X(exit_hook, "exit_hook") X(sandbox_model, "sandbox_model") \
    X(dunder_solve_failures, "__solve_failures__")                                        \
    X(shown, "shown") X(message, "message") X(record, "record") X(load_error, "load_error")
// clang-format on

// The module's loggers, one per subsystem, children of the package's "valtren_computer".
#define VALTREN_LOGGERS(X) X(setup) X(models) X(solving) X(projects) X(utilities)

enum class Logger : int {
#define VALTREN_LOGGER_ENUM(id) id,
    VALTREN_LOGGERS(VALTREN_LOGGER_ENUM)
#undef VALTREN_LOGGER_ENUM
        count
};
inline constexpr int kLoggerCount = static_cast<int>(Logger::count);

enum class Name : int {
#define VALTREN_NAME_ENUM(id, text) id,
    VALTREN_NAMES(VALTREN_NAME_ENUM)
#undef VALTREN_NAME_ENUM
        count
};
inline constexpr int kNameCount = static_cast<int>(Name::count);

// ---- Module state ------------------------------------------------------------------------
// Lives in the module object (m_size); zeroed by the interpreter, filled by the load steps,
// visited and cleared with the module. Nothing of it outlives the interpreter.

struct ModuleState {
    PyObject* function_type;   // the type of the module's function objects
    PyObject* globals;         // the module's dict (borrowed: the module owns it)
    PyObject* builtins;        // the built-ins that function bodies fall back to
    PyObject* solve_lock;      // keeps solves of several caller threads apart
    PyObject* solve_workers;   // the solver threads that are running now
    PyObject* current_thread;  // threading.current_thread
    PyObject* names[kNameCount];
    // Global reads are cached per name; a dict watcher on the globals and the built-ins
    // bumps the generation on any change, so a rebinding is seen at the very next read.
    PyObject* cached_globals[kNameCount];  // borrowed from one of the two dicts
    std::uint64_t cached_generation[kNameCount];
    std::uint64_t generation;   // starts at 1, so a zeroed cache entry is never current
    int watcher;                // the dict watcher's id, -1 before it is added
    PyObject* package_globals;  // the package's dict, kept in step with `globals` (borrowed)
    PyObject* mirrored_names;   // the names kept in step: the module's own, as loaded
    PyObject* loggers[kLoggerCount];
    PyObject* solve_failures;  // the module that keeps the last solve failure, once needed
    std::uint64_t failures_recorded;
};

// ---- The call context --------------------------------------------------------------------

struct Function;

// What one call of a module function sees: the module's state and globals, read and
// written at the moment of use (so callers may rebind them between calls), and helpers
// with Python's semantics that report errors by return value.
class Call {
public:
    Call(ModuleState& state, const Function& function) : state_(state), function_(function) {}

    const char* function_name() const;
    PyObject* name(Name id) const { return state_.names[static_cast<int>(id)]; }
    ModuleState& state() const { return state_; }

    // A name as a function body would resolve it: module globals, then built-ins.
    Ref global(Name id) const;
    bool set_global(Name id, PyObject* value) const;

    // Calls: a callable, a global (another module function, as bound now), a method.
    template <class... Args>
    Ref invoke(PyObject* callable, const Args&... args) const {
        PyObject* stack[] = {nullptr, handle(args)...};
        return steal(
            PyObject_Vectorcall(callable, stack + 1, sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    template <class... Args>
    Ref call_global(Name function, const Args&... args) const {
        Ref callable = global(function);
        if (!callable) return {};
        return invoke(callable.ptr(), args...);
    }
    template <class... Args>
    Ref method(PyObject* object, Name method, const Args&... args) const {
        PyObject* stack[] = {object, handle(args)...};
        return steal(PyObject_VectorcallMethod(name(method), stack,
                                               (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }
    // A call with keyword arguments: `keywords` names the last len(keywords) arguments.
    Ref invoke_with_keywords(PyObject* callable, PyObject* const* args, std::size_t count, PyObject* keywords) const;

    Ref attr(PyObject* object, Name attribute) const { return steal(PyObject_GetAttr(object, name(attribute))); }
    bool set_attr(PyObject* object, Name attribute, PyObject* value) const {
        return PyObject_SetAttr(object, name(attribute), value) == 0;
    }
    // `os.path.<function>(args...)`, reached through the module's own `os`.
    template <class... Args>
    Ref os_path(Name function, const Args&... args) const {
        Ref path = os_path_module();
        if (!path) return {};
        return method(path.ptr(), function, args...);
    }
    Ref os_path_module() const;
    template <class... Args>
    Ref os(Name function, const Args&... args) const {
        Ref module = global(Name::os);
        if (!module) return {};
        return method(module.ptr(), function, args...);
    }
    Truth path_exists(PyObject* path) const { return truth(os_path(Name::exists, path)); }
    // The last component of `path` without its extension.
    Ref stem(PyObject* path) const;

    // The built-in print, as a function body would find it.
    template <class... Args>
    bool print(const Args&... args) const {
        return static_cast<bool>(call_global(Name::print, args...));
    }

    // The setup guard: `_validSetup_`, then the edition flag when one is named.
    bool guard() const;
    bool guard(Name edition_flag) const;

    // `load_dll(name)` through the module's globals.
    bool load_dll(Name library) const { return static_cast<bool>(call_global(Name::load_dll, name(library))); }

    // `from namespace_ import name` (and `from namespace_ import first, second`): one import.
    Ref import_from(Name namespace_, Name type) const;
    bool import_from(Name namespace_, Name first, Ref& first_type, Name second, Ref& second_type) const;

    // Raises `<global exception class>(message)`: the class is resolved as a body would.
    Failed raise(Name exception_class, PyObject* message) const;
    Failed raise(Name exception_class, const char* message) const;

    // `try: body() except Exception as caught: ...`: runs `body` (returning bool); an error
    // derived from the global `Exception` is swallowed, reported as false in `succeeded`
    // and handed over in `caught`. Returns false only for an error that must travel on (one
    // that is not an `Exception`, or a failure to resolve `Exception` itself).
    template <class Body>
    bool swallow_exceptions(Body&& body, bool* succeeded = nullptr, Ref* caught = nullptr) const {
        if (body()) {
            if (succeeded) *succeeded = true;
            return true;
        }
        if (succeeded) *succeeded = false;
        return swallow_current_exception(caught);
    }
    bool swallow_current_exception(Ref* caught) const;

    // A record on the subsystem's logger, formatted (PyUnicode_FromFormat) only when the
    // logger is enabled for `level`. False when an error is set.
    bool log(Logger logger, int level, const char* format, ...) const;

    // A path argument as Tubrix takes it: os.fspath() of a path-like, then checked as
    // check_host_argument does. Other values come back unchanged, to be refused by the host.
    Ref host_path(PyObject* value, const char* parameter) const;

    // .NET strings hold UTF-16 text, and the bridge aborts the whole process on a str it
    // cannot convert: a lone surrogate (what os.listdir gives for a file name that is not
    // valid UTF-8) is refused here with a UnicodeEncodeError naming `what` instead.
    bool check_host_text(PyObject* value, const char* what) const;
    bool check_host_argument(PyObject* value, const char* parameter) const;

private:
    static PyObject* handle(PyObject* object) { return object; }
    static PyObject* handle(const Ref& object) { return object.ptr(); }
    static PyObject* handle(bool value) { return value ? Py_True : Py_False; }
    static Truth truth(const Ref& value);

    ModuleState& state_;
    const Function& function_;
};

// ---- Python semantics, each result checked -----------------------------------------------

Truth truthy(PyObject* value);           // bool(value)
inline Truth truthy(const Ref& value) {  // bool(value), empty after an error
    return value ? truthy(value.ptr()) : std::nullopt;
}
Truth compare(PyObject* left, PyObject* right, int operation);  // left <op> right, truth of the result
inline Truth equals(PyObject* left, PyObject* right) {
    return compare(left, right, Py_EQ);
}
inline Truth not_equals(PyObject* left, PyObject* right) {
    return compare(left, right, Py_NE);
}
Truth contains(PyObject* container, PyObject* item);  // item in container
Ref text(PyObject* value);                            // f"{value}"
Ref concat(PyObject* left, PyObject* right);          // left + right
Ref concat(PyObject* first, PyObject* second, PyObject* third);
Ref format(const char* pattern, ...);  // PyUnicode_FromFormat
Ref tuple(std::initializer_list<PyObject*> items);
Ref item(PyObject* container, PyObject* key);        // container[key]
Ref item_at(PyObject* container, Py_ssize_t index);  // container[index]

// Holds the module's solve lock for one scope. A solver's worker thread that calls back
// into a function taking it would wait forever on the caller that is joining that worker,
// so there it raises RuntimeError instead. A run owns the lock until it ends: when its
// caller stopped waiting (an interrupt), the next holder waits for it first, interruptibly.
// Check `acquired()` after construction.
class SolveLock {
public:
    explicit SolveLock(const Call& m);
    ~SolveLock();
    SolveLock(const SolveLock&) = delete;
    SolveLock& operator=(const SolveLock&) = delete;
    bool acquired() const { return acquired_; }

private:
    void release();
    PyObject* lock_;
    bool acquired_ = false;
};

// Waits for the runs whose callers stopped waiting, up to `timeout` seconds each (a float;
// nullptr: without limit), and forgets those that ended. Call it holding the solve lock.
bool finish_abandoned_runs(const Call& m, PyObject* timeout);

// ---- Declaring module functions ---------------------------------------------------------

using Invoke = PyObject* (*)(const Call&, PyObject* const* arguments);

struct Function {
    const char* name;
    const char* const* parameters;  // `arity` names
    std::size_t arity;
    const char* description;  // the docstring after its signature line and empty line
    Invoke invoke;
};

template <class... Parameters>
constexpr std::size_t arity_of(PyObject* (*)(const Call&, Parameters...)) {
    return sizeof...(Parameters);
}

template <auto Body, std::size_t... I>
PyObject* invoke_body(const Call& m, PyObject* const* arguments, std::index_sequence<I...>) {
    return Body(m, arguments[I]...);
}

inline constexpr std::size_t kMaxArity = 6;  // what the binding's stack array holds

template <auto Body, std::size_t N>
constexpr Function define(const char* name, const std::array<const char*, N>& parameters,
                          const char* description) noexcept {
    static_assert(arity_of(Body) == N, "a function's parameter names and its body's parameters differ in number");
    static_assert(N <= kMaxArity, "more parameters than a call binds");
    return Function{name, parameters.data(), N, description,
                    [](const Call& m, PyObject* const* arguments) -> PyObject* {
                        return invoke_body<Body>(m, arguments, std::make_index_sequence<N>{});
                    }};
}

// VALTREN_FUNCTION(name, description, parameters...) { body }
// declares the module function `name` (its parameters, docstring and body in one place):
// the body receives the call context `m` and each argument as a borrowed PyObject*, and
// returns a new reference, or NULL with an error set.
#define VALTREN_PARAMETER(parameter) , PyObject* parameter
#define VALTREN_PARAMETER_NAME(parameter) #parameter,
#define VALTREN_FOR_EACH_1(f, a) f(a)
#define VALTREN_FOR_EACH_2(f, a, ...) f(a) VALTREN_FOR_EACH_1(f, __VA_ARGS__)
#define VALTREN_FOR_EACH_3(f, a, ...) f(a) VALTREN_FOR_EACH_2(f, __VA_ARGS__)
#define VALTREN_FOR_EACH_4(f, a, ...) f(a) VALTREN_FOR_EACH_3(f, __VA_ARGS__)
#define VALTREN_FOR_EACH_5(f, a, ...) f(a) VALTREN_FOR_EACH_4(f, __VA_ARGS__)
#define VALTREN_FOR_EACH_6(f, a, ...) f(a) VALTREN_FOR_EACH_5(f, __VA_ARGS__)
#define VALTREN_PICK(_1, _2, _3, _4, _5, _6, chosen, ...) chosen
#define VALTREN_FOR_EACH(f, ...)                                                                              \
    VALTREN_PICK(__VA_ARGS__, VALTREN_FOR_EACH_6, VALTREN_FOR_EACH_5, VALTREN_FOR_EACH_4, VALTREN_FOR_EACH_3, \
                 VALTREN_FOR_EACH_2, VALTREN_FOR_EACH_1, unused)                                              \
    (f, __VA_ARGS__)
// `constinit`: the table entry is filled in at compile time, so loading the module runs no
// initialiser that could fail or throw.
#define VALTREN_FUNCTION(name, description, ...)                                                            \
    static PyObject* name(const Call& m __VA_OPT__(VALTREN_FOR_EACH(VALTREN_PARAMETER, __VA_ARGS__)));      \
    inline constexpr std::array<const char*, arity_of(&name)> name##_parameters{                            \
        __VA_OPT__(VALTREN_FOR_EACH(VALTREN_PARAMETER_NAME, __VA_ARGS__))};                                 \
    extern constinit const Function name##_function = define<&name>(#name, name##_parameters, description); \
    static PyObject* name(const Call& m __VA_OPT__(VALTREN_FOR_EACH(VALTREN_PARAMETER, __VA_ARGS__)))

// The functions, each defined in its subsystem's unit; the module defines them in this order.
// clang-format off
#define VALTREN_FUNCTIONS(X)                                                                       \
    X(setup_valtren_computer) X(load_dll) X(load_dll_c) X(FindSolverPaths) X(FindDataProjectPaths) \
    X(loadKelm) X(saveKelm) X(getKelm) X(createKelm) X(createPipingKelm) X(createStructureKelm)    \
    X(solve) X(disposeSolution) X(solvePipingModel) X(solveStructureModel) X(_DurvanSolve)         \
    X(_RoruzSolve) X(find_first_file) X(copyDirectoryToTemp) X(inspectClass)                       \
    X(findNameSpaceAndAssembly) X(writeFreFile) X(createCommand) X(executeCommand)                 \
    X(addProjectFolder) X(removeProjectFolder) X(addProject) X(addPipingProject)                   \
    X(addStructureProject) X(removeProject) X(addStudy) X(addPipingStudy) X(addStructureStudy)     \
    X(removeStudy) X(duplicateStudy)                                                               \
    /* private: after the public table, out of the package's __all__ */                           \
    X(_solve_inputs)
// clang-format on

#define VALTREN_DECLARE_FUNCTION(name) extern const Function name##_function;
VALTREN_FUNCTIONS(VALTREN_DECLARE_FUNCTION)
#undef VALTREN_DECLARE_FUNCTION

// ---- The frame's own units ---------------------------------------------------------------

PyObject* new_function_type(PyObject* module);
PyObject* new_function(PyObject* type, const Function& function, PyObject* module);

// What a diagnostic shows of an argument: its repr(), else its type's name; never an error
// from what the argument does.
Ref shown(const Call& m, PyObject* value);
// An exception's type and message, without the .NET stack trace that its str() carries.
Ref error_message(const Call& m, PyObject* error);
// The model loader notes why the host refused a model file, for the solve that asked.
bool note_load_failure(const Call& m, PyObject* error);

// Shared by setup and the solver runs: the calling thread's CurrentCulture and
// CurrentUICulture become `_CultureInfo_`.
bool use_module_culture(const Call& m);

// Shared by solving and utilities: os.path.join(tempfile.gettempdir(), str(uuid.uuid4())).
Ref unique_temp_path(const Call& m);

// Shared by models and solving: the solver input file of model `studyname` in `directory`,
// its own <studyname>.fre when that exists, else the directory's shared "conception.fre".
Ref solver_input_file(const Call& m, PyObject* directory, PyObject* studyname);

}  // namespace valtren
