// Module frame: the function objects and their argument binding, the module definition
// and its load steps, the globals and the ValtrenModule enumeration, the setup guard,
// environment setup, library loading and the settings lookup.
#include "valtren_core.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>

#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace valtren {

// ======================================================================================
// Python semantics helpers
// ======================================================================================

bool truthy(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool equals(py::handle left, py::handle right) {
    auto result = py::reinterpret_steal<py::object>(PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    return truthy(result);
}

bool is_instance(py::handle value, py::handle type) {
    int result = PyObject_IsInstance(value.ptr(), type.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

py::object text(py::handle value) {
    auto result = py::reinterpret_steal<py::object>(PyObject_Format(value.ptr(), nullptr));
    if (!result) throw py::error_already_set();
    return result;
}

py::object concat(py::handle left, py::handle right) {
    auto result = py::reinterpret_steal<py::object>(PyNumber_Add(left.ptr(), right.ptr()));
    if (!result) throw py::error_already_set();
    return result;
}

bool contains(py::handle container, py::handle item) {
    int result = PySequence_Contains(container.ptr(), item.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

SolveLock::SolveLock(const Call& m) {
    py::object current_thread = m.solves()[2];
    if (contains(m.solves()[1], current_thread())) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s() cannot run on a solver's worker thread while the solve that started it waits for "
                     "it; call it after that solve has returned",
                     m.function_name());
        throw py::error_already_set();
    }
    lock_ = m.solves()[0];
    lock_.attr("acquire")();
}

SolveLock::~SolveLock() {
    // Runs while an exception may be propagating: the release must not throw.
    auto released = py::reinterpret_steal<py::object>(PyObject_CallMethod(lock_.ptr(), "release", nullptr));
    if (!released) PyErr_WriteUnraisable(lock_.ptr());
}

SolverWorker::SolverWorker(const Call& m, py::object thread) : workers_(m.solves()[1]), thread_(std::move(thread)) {
    workers_.attr("add")(thread_);
}

SolverWorker::~SolverWorker() {
    // Runs while an exception may be propagating: keep a pending error, never throw.
    PyObject* pending = PyErr_GetRaisedException();
    if (PySet_Discard(workers_.ptr(), thread_.ptr()) < 0) PyErr_WriteUnraisable(workers_.ptr());
    PyErr_SetRaisedException(pending);
}

void raise(PyObject* type, py::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw py::error_already_set();
}

void raise(PyObject* type, const char* message) {
    raise(type, py::str(message));
}

// ======================================================================================
// Call context
// ======================================================================================

Call::Call(const FunctionSpec& spec, py::dict globals, py::tuple solves, std::vector<py::object> arguments)
    : spec_(spec), globals_(std::move(globals)), solves_(std::move(solves)), arguments_(std::move(arguments)) {}

const char* Call::function_name() const {
    return spec_.name;
}

namespace {

// Index of the first surrogate code point of `text`, or -1.
Py_ssize_t first_surrogate(PyObject* text) {
    // Latin-1 strings cannot hold one, and most strings are ASCII or Latin-1.
    if (PyUnicode_KIND(text) == PyUnicode_1BYTE_KIND) return -1;
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return i;
    }
    return -1;
}

}  // namespace

void Call::check_host_text(py::handle value, const char* what) const {
    if (!PyUnicode_Check(value.ptr())) return;
    Py_ssize_t position = first_surrogate(value.ptr());
    if (position < 0) return;
    auto reason = py::str("surrogates not allowed in {}() {}: Tubrix takes only valid Unicode text")
                      .format(spec_.name, what);
    auto error = py::reinterpret_steal<py::object>(PyObject_CallFunction(
        PyExc_UnicodeEncodeError, "sOnnO", "utf-16", value.ptr(), position, position + 1, reason.ptr()));
    if (!error) throw py::error_already_set();
    PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
    throw py::error_already_set();
}

void Call::check_host_argument(const char* parameter) const {
    std::string what = std::string("argument '") + parameter + "'";
    check_host_text(arg(parameter), what.c_str());
}

const py::object& Call::arg(const char* parameter) const {
    for (std::size_t i = 0; i < spec_.parameters.size(); ++i) {
        if (std::strcmp(spec_.parameters[i], parameter) == 0) return arguments_[i];
    }
    PyErr_Format(PyExc_SystemError, "%s() has no parameter '%s'", spec_.name, parameter);
    throw py::error_already_set();
}

py::object Call::global(const char* name) const {
    PyObject* value = nullptr;
    if (PyDict_GetItemStringRef(globals_.ptr(), name, &value) < 0) throw py::error_already_set();
    if (value) return py::reinterpret_steal<py::object>(value);
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins && PyDict_GetItemStringRef(builtins, name, &value) < 0) throw py::error_already_set();
    if (value) return py::reinterpret_steal<py::object>(value);
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
    throw py::error_already_set();
}

void Call::set_global(const char* name, py::handle value) const {
    if (PyDict_SetItemString(globals_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

void Call::guard(const char* edition_flag) const {
    if (!truthy(global("_validSetup_"))) raise(PyExc_OSError, kSetupErrorMessage);
    if (edition_flag && !truthy(global(edition_flag))) raise(PyExc_OSError, kSetupErrorMessage);
}

py::object Call::import_from(const char* namespace_, const char* name) const {
    py::tuple fromlist = py::make_tuple(name);
    auto module = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(namespace_, globals_.ptr(), nullptr, fromlist.ptr(), 0));
    if (!module) throw py::error_already_set();
    PyObject* value = nullptr;
    if (PyObject_GetOptionalAttrString(module.ptr(), name, &value) < 0) throw py::error_already_set();
    if (!value) {
        // What the from-import statement reports for a name its module lacks.
        auto message = py::str("cannot import name '{}' from '{}'").format(name, namespace_);
        py::str module_name(namespace_);
        PyErr_SetImportError(message.ptr(), module_name.ptr(), nullptr);
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(value);
}

py::object Call::os_path(const char* function) const {
    return global("os").attr("path").attr(function);
}

bool Call::path_exists(py::handle path) const {
    return truthy(os_path("exists")(path));
}

py::object Call::stem(py::handle path) const {
    return os_path("splitext")(os_path("basename")(path))[py::int_(0)];
}

// ======================================================================================
// Function objects
// ======================================================================================
// Built-in functions cannot carry both the exact documentation strings (signature line
// included) and an introspectable signature, so the module's functions are instances of
// a small callable type of their own that offers both.

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionSpec* spec;
    PyObject* globals;     // strong: the module's dict, read at every call
    PyObject* solves;      // strong: (lock, running solver threads, current_thread), shared by the module's functions
};

PyObject* raise_argument_count(const FunctionSpec& spec, Py_ssize_t given) {
    Py_ssize_t expected = static_cast<Py_ssize_t>(spec.parameters.size());
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", spec.name,
                 "exactly", expected, expected == 1 ? "" : "s", given);
    return nullptr;
}

// How CPython words refusals for a function that takes no arguments.
PyObject* raise_no_arguments(const FunctionSpec& spec, const char* what, Py_ssize_t given) {
    if (given < 0) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes no %s", kModuleName, spec.name, what);
    } else {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes no %s (%zd given)", kModuleName, spec.name, what, given);
    }
    return nullptr;
}

bool keyword_is(PyObject* keyword, const char* parameter) {
    return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, parameter) == 0;
}

// Binds positional and keyword arguments to the function's parameters, all of them
// required. Missing parameters are reported before stray keywords, as the module has
// always done. Returns false with a TypeError set.
bool bind_arguments(const FunctionSpec& spec, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    std::vector<py::object>& bound) {
    const Py_ssize_t expected = static_cast<Py_ssize_t>(spec.parameters.size());
    const Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (expected == 0) {
        if (nkeywords > 0) return raise_no_arguments(spec, "keyword arguments", -1);
        if (nargs > 0) return raise_no_arguments(spec, "arguments", nargs);
        return true;
    }
    if (nargs > expected) return raise_argument_count(spec, nargs);
    bound.resize(static_cast<std::size_t>(expected));
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (nkeywords == 0) {
        if (nargs != expected) return raise_argument_count(spec, nargs);
        return true;
    }
    Py_ssize_t unused_keywords = nkeywords;
    for (Py_ssize_t i = nargs; i < expected; ++i) {
        Py_ssize_t found = -1;
        for (Py_ssize_t k = 0; k < nkeywords && found < 0; ++k) {
            if (keyword_is(PyTuple_GET_ITEM(kwnames, k), spec.parameters[i])) found = k;
        }
        if (found < 0) return raise_argument_count(spec, i);
        bound[i] = py::reinterpret_borrow<py::object>(args[nargs + found]);
        --unused_keywords;
    }
    if (unused_keywords > 0) {
        for (Py_ssize_t k = 0; k < nkeywords; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            bool bound_by_keyword = false;
            bool bound_by_position = false;
            for (Py_ssize_t i = 0; i < expected; ++i) {
                if (!keyword_is(keyword, spec.parameters[i])) continue;
                (i < nargs ? bound_by_position : bound_by_keyword) = true;
            }
            if (bound_by_keyword) continue;
            PyErr_Format(PyExc_TypeError,
                         bound_by_position ? "%s() got multiple values for keyword argument '%U'"
                                           : "%s() got an unexpected keyword argument '%U'",
                         spec.name, keyword);
            return false;
        }
    }
    return true;
}

// No C++ exception may cross into the interpreter: each becomes the Python error it carries.
template <class Body>
PyObject* translate_exceptions(Body&& body) {
    try {
        return body();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in valtren_core");
    }
    return nullptr;
}

// The calling thread's stack as [low, high), or {0, 0} where the platform cannot say.
std::pair<std::uintptr_t, std::uintptr_t> stack_bounds() {
#if defined(_WIN32)
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return {static_cast<std::uintptr_t>(low), static_cast<std::uintptr_t>(high)};
#elif defined(__APPLE__)
    pthread_t self = pthread_self();
    auto high = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
    return {high - pthread_get_stacksize_np(self), high};
#elif defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0) return {0, 0};
    void* address = nullptr;
    std::size_t size = 0;
    int failed = pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_destroy(&attributes);
    if (failed) return {0, 0};
    auto low = reinterpret_cast<std::uintptr_t>(address);
    return {low, low + size};
#else
    return {0, 0};
#endif
}

// Python 3.13 counts a call through C code against its C budget only (10,000 levels), which
// a thread with a small stack cannot hold: re-entry through this module's functions (a
// path-like whose __fspath__ calls one of them again...) would overflow it. So each entry
// also checks that a margin of the real stack is left (a quarter of it, at most 256 KiB),
// and raises RecursionError, as plain Python does, before the stack runs out.
bool enough_stack_left() {
    struct Limit {
        std::uintptr_t low_end = 0;
        std::uintptr_t margin = 0;
    };
    thread_local const Limit limit = [] {
        auto [low, high] = stack_bounds();
        if (low == 0 || high <= low) return Limit{};
        return Limit{low, std::min<std::uintptr_t>(256 * 1024, (high - low) / 4)};
    }();
    if (limit.low_end == 0) return true;
    char here = 0;
    const auto position = reinterpret_cast<std::uintptr_t>(&here);
    return position > limit.low_end && position - limit.low_end > limit.margin;
}

// Each call into the module counts as one level of recursion, released on every way out.
class RecursionLevel {
public:
    explicit RecursionLevel(const FunctionSpec& spec) {
        if (!enough_stack_left()) {
            PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while calling %s()", spec.name);
            return;
        }
        entered_ = Py_EnterRecursiveCall(" while calling a valtren_core function") == 0;
    }
    ~RecursionLevel() {
        if (entered_) Py_LeaveRecursiveCall();
    }
    RecursionLevel(const RecursionLevel&) = delete;
    RecursionLevel& operator=(const RecursionLevel&) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_ = false;
};

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* function = reinterpret_cast<FunctionObject*>(self);
    const FunctionSpec& spec = *function->spec;
    if (!function->globals) {
        PyErr_Format(PyExc_RuntimeError, "%s(): its module has been torn down", spec.name);
        return nullptr;
    }
    RecursionLevel level(spec);
    if (!level.entered()) return nullptr;
    return translate_exceptions([&]() -> PyObject* {
        std::vector<py::object> bound;
        if (!bind_arguments(spec, args, PyVectorcall_NARGS(nargsf), kwnames, bound)) return nullptr;
        Call call(spec, py::reinterpret_borrow<py::dict>(function->globals),
                  py::reinterpret_borrow<py::tuple>(function->solves), std::move(bound));
        return spec.body(call).release().ptr();
    });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->globals);
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->solves);
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->globals);
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->solves);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

const FunctionSpec& spec_of(PyObject* self) {
    return *reinterpret_cast<FunctionObject*>(self)->spec;
}

PyObject* function_get_name(PyObject* self, void*) {
    return PyUnicode_FromString(spec_of(self).name);
}

PyObject* function_get_doc(PyObject* self, void*) {
    return PyUnicode_FromString(spec_of(self).doc);
}

PyObject* function_get_signature(PyObject* self, void*) {
    return translate_exceptions([&]() -> PyObject* {
        auto inspect = py::module_::import("inspect");
        auto parameter = inspect.attr("Parameter");
        py::list parameters;
        for (const char* name : spec_of(self).parameters) {
            parameters.append(parameter(name, parameter.attr("POSITIONAL_OR_KEYWORD")));
        }
        return inspect.attr("Signature")(parameters).release().ptr();
    });
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %s.%s>", kModuleName, spec_of(self).name);
}

// Like built-in functions: found on a class, it is not turned into a bound method.
PyObject* function_descr_get(PyObject* self, PyObject*, PyObject*) {
    return Py_NewRef(self);
}

// Pickled by reference, as module-level functions are.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return function_get_name(self, nullptr);
}

PyMemberDef function_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", function_get_name, nullptr, nullptr, nullptr},
    {"__doc__", function_get_doc, nullptr, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// Its __module__ comes from this name, and the functions' from their type.
PyType_Spec function_type_spec = {
    "valtren_computer.valtren_core.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

py::object new_function(py::handle type, const FunctionSpec& spec, py::handle globals, py::handle solves) {
    auto* function = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(type.ptr()));
    if (!function) throw py::error_already_set();
    function->vectorcall = function_vectorcall;
    function->spec = &spec;
    function->globals = Py_NewRef(globals.ptr());
    function->solves = Py_NewRef(solves.ptr());
    PyObject_GC_Track(function);
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(function));
}

// ======================================================================================
// Module definition and load steps
// ======================================================================================

// The module object of this process, borrowed: sys.modules and the package own it, and
// module_free forgets it, so nothing of ours outlives the interpreter.
PyObject* loaded_module = nullptr;
// Interpreters with a GIL of their own may ask for the module at the same moment.
std::atomic<std::int64_t> owner_interpreter{-1};

void check_python_version() {
    auto version_info = py::module_::import("sys").attr("version_info");
    int major = version_info[py::int_(0)].cast<int>();
    int minor = version_info[py::int_(1)].cast<int>();
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) return;
    if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                         "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                         PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor) < 0) {
        throw py::error_already_set();
    }
}

void enter_sys_modules(py::handle module) {
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    int present = PyDict_ContainsString(modules, kModuleName);
    if (present < 0) throw py::error_already_set();
    if (!present && PyDict_SetItemString(modules, kModuleName, module.ptr()) < 0) throw py::error_already_set();
}

void leave_sys_modules(PyObject* module) {
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* entry = nullptr;
    if (PyDict_GetItemStringRef(modules, kModuleName, &entry) < 0) {
        PyErr_WriteUnraisable(nullptr);
    } else if (entry == module && PyDict_DelItemString(modules, kModuleName) < 0) {
        PyErr_WriteUnraisable(nullptr);
    }
    Py_XDECREF(entry);
    PyErr_SetRaisedException(pending);
}

// `import name` (or `from name import attribute` when one is given) into the module.
void import_into(py::dict globals, const char* name, const char* attribute = nullptr) {
    py::object fromlist = attribute ? py::object(py::make_tuple(attribute)) : py::object(py::none());
    auto module = py::reinterpret_steal<py::object>(
        PyImport_ImportModuleLevel(name, globals.ptr(), nullptr, fromlist.ptr(), 0));
    if (!module) throw py::error_already_set();
    if (attribute) {
        globals[attribute] = module.attr(attribute);
    } else {
        globals[name] = module;
    }
}

// class ValtrenModule(Enum): All = -1; Tubrix = 0; Framrix = 1
void define_valtren_module(py::dict globals) {
    py::object enum_base = globals["Enum"];
    py::object metaclass = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(enum_base.ptr())));
    py::tuple bases = py::make_tuple(enum_base);
    py::object body = metaclass.attr("__prepare__")("ValtrenModule", bases);
    body["__module__"] = kModuleName;
    body["__qualname__"] = "ValtrenModule";
    body["All"] = -1;
    body["Tubrix"] = 0;
    body["Framrix"] = 1;
    globals["ValtrenModule"] = metaclass("ValtrenModule", bases, body);
}

void define_globals(py::dict globals) {
    globals["_validSetup_"] = false;
    globals["_validTubrix_"] = false;
    globals["_validFramrix_"] = false;
    globals["_settingsPath_"] = "C:\\ProgramData\\Valtren\\Tubrix\\Settings\\Tubrix.settings";
    globals["_dataSourcesPath_"] = "C:\\ProgramData\\Valtren\\Tubrix\\Settings\\DataSources.settings";
    globals["_CultureInfo_"] = py::none();
    globals["_exePath_"] = py::none();
    globals["_dllPath_"] = py::none();
    globals["_Roruz_"] = py::none();
    globals["_Durvan_"] = py::none();
    globals["_dlls_"] = py::list();
    globals["_Solution_"] = py::none();
    globals["_dataPath_"] = py::none();
    globals["_projectPath_"] = py::none();
    globals["_Application_"] = py::none();
    globals["_commandController_"] = py::none();
    globals["_tempDirectory_"] = py::none();
}

void define_functions(py::handle module, py::dict globals) {
    auto type = py::reinterpret_steal<py::object>(PyType_FromModuleAndSpec(module.ptr(), &function_type_spec, nullptr));
    if (!type) throw py::error_already_set();
    // Private to the functions, so that the module's names stay exactly its documented ones.
    py::module_ threading = py::module_::import("threading");
    py::tuple solves = py::make_tuple(threading.attr("RLock")(), py::set(), threading.attr("current_thread"));
    for (const FunctionSpec& spec : function_table()) {
        globals[spec.name] = new_function(type, spec, globals, solves);
    }
}

void run_module_code(py::handle module) {
    auto globals = py::reinterpret_borrow<py::dict>(PyModule_GetDict(module.ptr()));
    import_into(globals, "enum", "Enum");
    import_into(globals, "os");
    import_into(globals, "clr");
    import_into(globals, "ctypes");
    import_into(globals, "pythoncom");
    import_into(globals, "json");
    import_into(globals, "threading");
    import_into(globals, "shutil");
    import_into(globals, "tempfile");
    import_into(globals, "uuid");
    define_valtren_module(globals);
    define_globals(globals);
    define_functions(module, globals);
}

PyObject* module_create(PyObject* spec, PyModuleDef*) {
    std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter < 0) return nullptr;
    std::int64_t owner = -1;
    if (!owner_interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only be loaded into one interpreter per "
                        "process.");
        return nullptr;
    }
    if (loaded_module) return Py_NewRef(loaded_module);
    auto name = py::reinterpret_steal<py::object>(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.ptr());
}

int module_exec(PyObject* module) {
    if (loaded_module) {
        if (loaded_module == module) return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'valtren_core' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    auto done = py::reinterpret_steal<py::object>(translate_exceptions([&]() -> PyObject* {
        auto handle = py::handle(module);
        check_python_version();
        enter_sys_modules(handle);
        run_module_code(handle);
        return Py_NewRef(Py_None);
    }));
    if (!done) {
        // A failed load leaves nothing behind: a half-built module in sys.modules would
        // make every later import fail with a misleading error.
        leave_sys_modules(module);
        return -1;
    }
    // Only a fully initialised module is handed out again by module_create.
    loaded_module = module;
    return 0;
}

void module_free(void* module) {
    if (loaded_module == module) loaded_module = nullptr;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // Lets module_create run in every interpreter, so that others get its ImportError.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "valtren_core",
    nullptr,
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    module_free,
};

}  // namespace

// ======================================================================================
// Library loading
// ======================================================================================

namespace {

// Finds `dllname` in the Extensions directory, then the installation directory, hands the
// full path to `load`, records the name and reports it: each name once per process.
template <class Load>
py::object load_library(const Call& m, const py::object& dllname, Load&& load) {
    m.guard();
    if (contains(m.global("_dlls_"), dllname)) return py::none();
    py::object path = m.os_path("join")(m.global("_dllPath_"), dllname);
    if (!m.path_exists(path)) {
        path = m.os_path("join")(m.global("_exePath_"), dllname);
        if (!m.path_exists(path)) {
            raise(PyExc_FileNotFoundError, concat(concat(py::str("DLL '"), dllname), py::str("' not found.")));
        }
    }
    load(path);
    m.global("_dlls_").attr("append")(dllname);
    m.print(concat(text(dllname), py::str(" loaded")));
    return py::none();
}

}  // namespace

py::object load_dll(const Call& m) {
    return load_library(m, m.arg("dllname"), [&](const py::object& path) {
        m.check_host_argument("dllname");
        m.check_host_text(path, "library path (from _dllPath_ or _exePath_)");
        m.global("clr").attr("AddReference")(path);
    });
}

py::object load_dll_c(const Call& m) {
    return load_library(m, m.arg("dllname"), [&](const py::object& path) { m.global("ctypes").attr("CDLL")(path); });
}

// ======================================================================================
// Settings lookup
// ======================================================================================

namespace {

// The last "Value" of setting `setting` in sub-family "PATH" of the families named `family`.
py::object find_solver_path(const py::object& settings, const char* family_name, const char* setting_name) {
    py::object result = py::none();
    for (py::handle family : settings["Families"]) {
        if (!equals(family["Name"], py::str(family_name))) continue;
        for (py::handle sub_family : family["SubFamilies"]) {
            if (!equals(sub_family["Name"], py::str("PATH"))) continue;
            for (py::handle setting : sub_family["Settings"]) {
                if (equals(setting["Name"], py::str(setting_name))) result = setting["Value"];
            }
        }
    }
    return result;
}

}  // namespace

py::object FindSolverPaths(const Call& m) {
    const py::object& settings = m.arg("settings");
    py::object roruz = find_solver_path(settings, "RORUZ", "WINDOWS SOLVER PATH 2025");
    py::object durvan = find_solver_path(settings, "DURVAN", "SOLVER PATH");
    if (equals(roruz, py::str(""))) roruz = py::none();
    if (equals(durvan, py::str(""))) durvan = py::none();
    return py::make_tuple(roruz, durvan);
}

py::object FindDataProjectPaths(const Call& m) {
    const py::object& dataSources = m.arg("dataSources");
    py::object data = dataSources["CurrentDatasDirectory"];
    py::object projects = dataSources["CurrentProjectsDirectory"];
    return py::make_tuple(data, projects);
}

// ======================================================================================
// Environment setup
// ======================================================================================

namespace {

py::object read_json(const Call& m, const py::object& path) {
    // A FIFO would block the open (and a device be read without end): only a regular file
    // is read. A directory still fails in open() as it always has.
    if (m.path_exists(path) && !truthy(m.os_path("isdir")(path)) && !truthy(m.os_path("isfile")(path))) {
        raise(PyExc_OSError, concat(concat(py::str("The settings file '"), text(path)), py::str("' is not a regular file.")));
    }
    py::object file = m.global("open")(path, "r", py::arg("encoding") = "utf-8");
    py::object result;
    // with open(...) as file: result = json.load(file)
    try {
        result = m.global("json").attr("load")(file);
    } catch (py::error_already_set&) {
        swallow_exceptions([&] { file.attr("close")(); });
        throw;
    }
    file.attr("close")();
    return result;
}

// Unpacks an iterable into exactly two values, as `a, b = value` does.
std::pair<py::object, py::object> unpack_two(const py::object& value) {
    std::vector<py::object> items;
    for (py::handle item : value) {
        if (items.size() == 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
        items.push_back(py::reinterpret_borrow<py::object>(item));
    }
    if (items.size() < 2) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zu)", items.size());
        throw py::error_already_set();
    }
    return {items[0], items[1]};
}

bool edition_matches(const py::object& valtrenModule, int edition) {
    return equals(valtrenModule.attr("value"), py::int_(-1)) || equals(valtrenModule.attr("value"), py::int_(edition));
}

}  // namespace

py::object setup_valtren_computer(const Call& m) {
    const py::object& tubrix_installation_directory = m.arg("tubrix_installation_directory");
    const py::object& valtrenModule = m.arg("valtrenModule");

    m.global("clr").attr("AddReference")("mscorlib");
    py::object CultureInfo = m.import_from("System.Globalization", "CultureInfo");
    py::object Thread = m.import_from("System.Threading", "Thread");
    m.set_global("_CultureInfo_", CultureInfo("en-US"));
    Thread.attr("CurrentThread").attr("CurrentCulture") = m.global("_CultureInfo_");
    Thread.attr("CurrentThread").attr("CurrentUICulture") = m.global("_CultureInfo_");

    auto missing_directory = [](const py::object& directory) {
        raise(PyExc_FileNotFoundError, concat(concat(py::str("The directory '"), directory), py::str("' does not exist.")));
    };
    if (!m.path_exists(tubrix_installation_directory)) missing_directory(text(tubrix_installation_directory));
    if (!m.path_exists(m.global("_settingsPath_"))) missing_directory(m.global("_settingsPath_"));
    if (!m.path_exists(m.global("_dataSourcesPath_"))) missing_directory(m.global("_dataSourcesPath_"));
    // Every assembly path is built from it: refuse it before any state is changed.
    m.check_host_argument("tubrix_installation_directory");

    m.set_global("_exePath_", tubrix_installation_directory);
    m.set_global("_dllPath_", m.os_path("join")(tubrix_installation_directory, "Extensions"));

    py::object settings = read_json(m, m.global("_settingsPath_"));
    auto [roruz, durvan] = unpack_two(m.call("FindSolverPaths", settings));
    m.set_global("_Roruz_", roruz);
    m.set_global("_Durvan_", durvan);

    py::object dataSources = read_json(m, m.global("_dataSourcesPath_"));
    auto [data, projects] = unpack_two(m.call("FindDataProjectPaths", dataSources));
    m.set_global("_dataPath_", data);
    m.set_global("_projectPath_", projects);

    m.set_global("_validSetup_", py::bool_(false));
    if (m.path_exists(m.global("_dllPath_"))) {
        m.set_global("_validSetup_", py::bool_(true));
        m.call("load_dll", "Valtren.SDK.dll");
        py::object ValtrenApplication = m.import_from("Valtren.SDK", "ValtrenApplication");
        m.set_global("_Application_", ValtrenApplication());
        m.call("load_dll", "Valtren.Tubrix.Core.dll");
        py::object CommandController = m.import_from("Valtren.Tubrix.Core", "CommandController");
        m.set_global("_commandController_", CommandController());
        m.global("_commandController_").attr("SetApplication")(m.global("_Application_"));
        m.set_global("_validTubrix_", py::bool_(edition_matches(valtrenModule, 0)));
        m.set_global("_validFramrix_", py::bool_(edition_matches(valtrenModule, 1)));
    }
    return m.global("_validSetup_");
}

// ======================================================================================
// The function table
// ======================================================================================

const std::vector<FunctionSpec>& function_table() {
    static const std::vector<FunctionSpec> table = {
        {"setup_valtren_computer", {"tubrix_installation_directory", "valtrenModule"},
         "setup_valtren_computer(tubrix_installation_directory, valtrenModule)\n\n"
         "Setup the Valtren Computer by defining its installation's directory and the module to use.\n"
         "Example : \n"
         "\n"
         "   import valtren_computer as cc\n"
         "   valid = cc.setup_valtren_computer(\"C:\\Program Files\\Valtren\\Tubrix 20XX.Y\", "
         "cc.ValtrenModule.Tubrix)\n"
         "\n"
         "valtrenModule can be:\n"
         "- cc.ValtrenModule.All\n"
         "- cc.ValtrenModule.Tubrix\n"
         "- cc.ValtrenModule.Framrix",
         setup_valtren_computer},
        {"load_dll", {"dllname"}, "load_dll(dllname)\n\nLoad a .NET DLL from assembly name.", load_dll},
        {"load_dll_c", {"dllname"}, "load_dll_c(dllname)\n\nLoad a C++ DLL from name.\nFor internal use only.",
         load_dll_c},
        {"FindSolverPaths", {"settings"},
         "FindSolverPaths(settings)\n\n"
         "Return the path of Roruz solver and Durvan solver in the current settings json object.\n"
         "None if not defined.",
         FindSolverPaths},
        {"FindDataProjectPaths", {"dataSources"},
         "FindDataProjectPaths(dataSources)\n\n"
         "Return the path of the datas and of the projets in the current settings json object.",
         FindDataProjectPaths},
        {"loadKelm", {"kelmFilename"},
         "loadKelm(kelmFilename)\n\nLoad a kelm based on its filename.\nReturn the kelm class if exists. None "
         "otherwise.",
         loadKelm},
        {"saveKelm", {"kelm", "kelmFilename"},
         "saveKelm(kelm, kelmFilename)\n\nSave the kelm with its filename. It will also save a fre file with the "
         "same name.",
         saveKelm},
        {"getKelm", {"directory"},
         "getKelm(directory)\n\nReturn the first kelm filename in the directory or empty string if doesn't exist.",
         getKelm},
        {"createKelm", {"module"}, "createKelm(module)\n\nFor internal use.", createKelm},
        {"createPipingKelm", {}, "createPipingKelm()\n\nReturn an empty piping model with layer 0.", createPipingKelm},
        {"createStructureKelm", {}, "createStructureKelm()\n\nReturn an empty structure model with layer 0.",
         createStructureKelm},
        {"solve", {"filename", "solvername", "sandbox"},
         "solve(filename, solvername, sandbox)\n\n"
         "Solve a piping/structure kelm with use of a solver in a sandbox or not.\n"
         "solvername can be 'Roruz' or 'Durvan'.\n"
         "The path of the selected solver must exist in Tubrix's settings.\n"
         "Return a Solution object or None if invalid filename or solvername.",
         solve},
        {"disposeSolution", {}, "disposeSolution()\n\nClose the solution file and free the memory.", disposeSolution},
        {"solvePipingModel", {"kelm", "kelmFilename", "solvername", "directory"},
         "solvePipingModel(kelm, kelmFilename, solvername, directory)\n\n"
         "Solve a piping kelm with use of a solver.\n"
         "solvername can be 'Roruz' or 'Durvan'.\n"
         "The path of the selected solver must exist in Tubrix's settings.\n"
         "Return a Solution object.",
         solvePipingModel},
        {"solveStructureModel", {"kelm", "kelmFilename", "directory"},
         "solveStructureModel(kelm, kelmFilename, directory)\n\n"
         "Solve a structure kelm with use of a Roruz solver.\n"
         "The path of Roruz solver must exist in Tubrix's settings.\n"
         "Return a Solution object.",
         solveStructureModel},
        {"_DurvanSolve", {"kelm", "kelmFilename", "directory"},
         "_DurvanSolve(kelm, kelmFilename, directory)\n\n"
         "Private method.\n"
         "Solve a kelm with Durvan solver in directory.\n"
         "Global _Durvan_ path exists.\n"
         "Fill the global variable _Solution_ ",
         _DurvanSolve},
        {"_RoruzSolve", {"kelm", "kelmFilename", "directory"},
         "_RoruzSolve(kelm, kelmFilename, directory)\n\n"
         "Private method.\n"
         "Solve a kelm with Roruz solver in directory.\n"
         "Global _Roruz_ path exists.\n"
         "Fill the global variable _Solution_ ",
         _RoruzSolve},
        {"find_first_file", {"directory", "ext"},
         "find_first_file(directory, ext)\n\n"
         "Return the first file with extension = ext in directory or empty string if not exists.",
         find_first_file},
        {"copyDirectoryToTemp", {"directory"},
         "copyDirectoryToTemp(directory)\n\n"
         "Return a unic temporary directory with all the content of directory.\n"
         "Return an empty string if a problem occurs.",
         copyDirectoryToTemp},
        {"inspectClass", {"instance", "indent"},
         "inspectClass(instance, indent)\n\n"
         "Return a json structure with all properties and public method of an instance or a class.\n"
         "indent = True for indented json",
         inspectClass},
        {"findNameSpaceAndAssembly", {"className"},
         "findNameSpaceAndAssembly(className)\n\n"
         "Return the c# namespace and assembly of a className.\n"
         "Return None if doesn't exists in Tubrix installation.",
         findNameSpaceAndAssembly},
        {"writeFreFile", {"kelm", "kelmFilename"},
         "writeFreFile(kelm, kelmFilename)\n\n"
         "Write the fre file corresponding to the kelm in the directory with respect of the settings.",
         writeFreFile},
        {"createCommand", {"commandName", "kelm"},
         "createCommand(commandName, kelm)\n\nCreate a custom command based on its name.", createCommand},
        {"executeCommand", {"command"},
         "executeCommand(command)\n\nExecute the custom command on current kelm. You need to save the kelm "
         "manually!",
         executeCommand},
        {"addProjectFolder", {"directory", "folderName"},
         "addProjectFolder(directory, folderName)\n\n"
         "Add a project folder in directory. Return the folder path or an empty string if already exist or "
         "problem.",
         addProjectFolder},
        {"removeProjectFolder", {"folderDirectory"},
         "removeProjectFolder(folderDirectory)\n\nTry to remove a folder by its path.", removeProjectFolder},
        {"addProject", {"directory", "projectName", "studyName", "screenWidth", "screenheight", "module"},
         "addProject(directory, projectName, studyName, screenWidth, screenheight, module)\n\nFor internal use.",
         addProject},
        {"addPipingProject", {"directory", "projectName", "studyName", "screenWidth", "screenheight"},
         "addPipingProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
         "Add a project (projectName) with a piping study (studyName). Return the project directory if succed, "
         "empty string otherwise.",
         addPipingProject},
        {"addStructureProject", {"directory", "projectName", "studyName", "screenWidth", "screenheight"},
         "addStructureProject(directory, projectName, studyName, screenWidth, screenheight)\n\n"
         "Add a project (projectName) with a structure study (studyName). Return the project directory if "
         "succed, empty string otherwise.",
         addStructureProject},
        {"removeProject", {"projectDirectory"},
         "removeProject(projectDirectory)\n\nTry to remove a project by its path.", removeProject},
        {"addStudy", {"projectDirectory", "studyName", "screenWidth", "screenheight", "module"},
         "addStudy(projectDirectory, studyName, screenWidth, screenheight, module)\n\nFor internal use.", addStudy},
        {"addPipingStudy", {"projectDirectory", "studyName", "screenWidth", "screenheight"},
         "addPipingStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
         "Add a piping study (studyName) in project (projectDirectory). Return a StudyModel if no problem or "
         "None otherwise.",
         addPipingStudy},
        {"addStructureStudy", {"projectDirectory", "studyName", "screenWidth", "screenheight"},
         "addStructureStudy(projectDirectory, studyName, screenWidth, screenheight)\n\n"
         "Add a structure study (studyName) in project (projectDirectory). Return a StudyModel if no problem or "
         "None otherwise.",
         addStructureStudy},
        {"removeStudy", {"projectDirectory", "studyName"},
         "removeStudy(projectDirectory, studyName)\n\n"
         "Try to delete the study (studyName) in project (projectDirectory). There must be at least one study "
         "in the project.",
         removeStudy},
        {"duplicateStudy", {"projectDirectory", "studyName", "copyStudyName"},
         "duplicateStudy(projectDirectory, studyName, copyStudyName)\n\n"
         "Duplicate a study (studyName) in project (projectDirectory). The duplicated study will have "
         "copyStudyName as name if possible.",
         duplicateStudy},
    };
    return table;
}

}  // namespace valtren

PyMODINIT_FUNC PyInit_valtren_core(void) {
    return PyModuleDef_Init(&valtren::module_def);
}
