// Shared declarations of the valtren_core extension: the call context every module
// function receives, the small Python-semantics helpers its bodies are written with,
// and the function table that the module frame turns into module-level functions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <pybind11/pybind11.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace valtren {

inline constexpr const char* kModuleName = "valtren_computer.valtren_core";

inline constexpr const char* kSetupErrorMessage =
    "Invalid setup! Please call 'import valtren_computer as cc' and set up with Tubrix "
    "installation directory.";

struct FunctionSpec;

// What one call of a module function sees: the module's globals, read and written at
// the moment of use (so callers may rebind them between calls), and its bound arguments.
class Call {
public:
    Call(const FunctionSpec& spec, py::dict globals, py::tuple solves, std::vector<py::object> arguments);

    // The name of the function being called, for messages.
    const char* function_name() const;

    // The argument of that parameter name; a name the function lacks is a bug of ours.
    const py::object& arg(const char* parameter) const;

    // A name as a function body would resolve it: module globals, then builtins.
    py::object global(const char* name) const;
    void set_global(const char* name, py::handle value) const;

    // Calls another module function (or any global) as bound at this moment.
    template <class... Args>
    py::object call(const char* function, Args&&... args) const {
        return global(function)(std::forward<Args>(args)...);
    }

    // The setup guard: `_validSetup_`, then the edition flag when one is named.
    void guard(const char* edition_flag = nullptr) const;

    // `from namespace_ import name`, through the import system (and so the .NET bridge).
    py::object import_from(const char* namespace_, const char* name) const;

    // `os.path.<function>`, reached through the module's own `os`.
    py::object os_path(const char* function) const;
    bool path_exists(py::handle path) const;
    // The last component of `path` without its extension.
    py::object stem(py::handle path) const;

    // The built-in print, as a function body would find it.
    template <class... Args>
    void print(Args&&... args) const {
        global("print")(std::forward<Args>(args)...);
    }

    // .NET strings hold UTF-16 text, and the bridge aborts the whole process on a str it
    // cannot convert: a lone surrogate (what os.listdir gives for a file name that is not
    // valid UTF-8) is refused here with a UnicodeEncodeError naming `what` instead.
    void check_host_text(py::handle value, const char* what) const;
    // The same for an argument of this call, named by its parameter.
    void check_host_argument(const char* parameter) const;

    // The module's solves: its re-entrant lock, the solver threads running now, and
    // threading.current_thread (the real one: this is the module's mechanics, not its state).
    const py::tuple& solves() const { return solves_; }

private:
    const FunctionSpec& spec_;
    py::dict globals_;
    py::tuple solves_;
    std::vector<py::object> arguments_;
};

using FunctionBody = py::object (*)(const Call&);

struct FunctionSpec {
    const char* name;
    std::vector<const char*> parameters;
    const char* doc;  // signature line, empty line, description
    FunctionBody body;
};

// The 35 functions in the order the module defines them.
const std::vector<FunctionSpec>& function_table();

// ---- Python semantics, each result checked -------------------------------------------

bool truthy(py::handle value);                   // bool(value)
bool equals(py::handle left, py::handle right);  // left == right, no identity shortcut
inline bool not_equals(py::handle left, py::handle right) { return !equals(left, right); }
bool is_instance(py::handle value, py::handle type);
bool contains(py::handle container, py::handle item);  // item in container
py::object text(py::handle value);               // f"{value}"
py::object concat(py::handle left, py::handle right);  // left + right

// Raises `type(message)` as a Python exception.
[[noreturn]] void raise(PyObject* type, py::handle message);
[[noreturn]] void raise(PyObject* type, const char* message);

// Runs `body`; an exception derived from Exception is swallowed and reported as false.
template <class Body>
bool swallow_exceptions(Body&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        return false;
    }
}

// Holds the module's solve lock for one scope. A solver's worker thread that calls back
// into a function taking it would wait forever on the caller that is joining that worker,
// so there it raises RuntimeError instead.
class SolveLock {
public:
    explicit SolveLock(const Call& m);
    ~SolveLock();
    SolveLock(const SolveLock&) = delete;
    SolveLock& operator=(const SolveLock&) = delete;

private:
    py::object lock_;
};

// Marks `thread` as a solver worker of this module while it runs (see SolveLock).
class SolverWorker {
public:
    SolverWorker(const Call& m, py::object thread);
    ~SolverWorker();
    SolverWorker(const SolverWorker&) = delete;
    SolverWorker& operator=(const SolverWorker&) = delete;

private:
    py::object workers_;
    py::object thread_;
};

// The solver input file of model `studyname` in `directory`: its own <studyname>.fre when
// that exists, else the directory's shared "conception.fre".
py::object solver_input_file(const Call& m, const py::object& directory, const py::object& studyname);

// ---- Function bodies, one unit per subsystem -------------------------------------------

// Module frame and environment setup
py::object setup_valtren_computer(const Call&);
py::object load_dll(const Call&);
py::object load_dll_c(const Call&);
py::object FindSolverPaths(const Call&);
py::object FindDataProjectPaths(const Call&);

// Models and commands
py::object loadKelm(const Call&);
py::object saveKelm(const Call&);
py::object getKelm(const Call&);
py::object createKelm(const Call&);
py::object createPipingKelm(const Call&);
py::object createStructureKelm(const Call&);
py::object writeFreFile(const Call&);
py::object createCommand(const Call&);
py::object executeCommand(const Call&);

// Solving
py::object solve(const Call&);
py::object disposeSolution(const Call&);
py::object solvePipingModel(const Call&);
py::object solveStructureModel(const Call&);
py::object _DurvanSolve(const Call&);
py::object _RoruzSolve(const Call&);

// Projects and studies
py::object addProjectFolder(const Call&);
py::object removeProjectFolder(const Call&);
py::object addProject(const Call&);
py::object addPipingProject(const Call&);
py::object addStructureProject(const Call&);
py::object removeProject(const Call&);
py::object addStudy(const Call&);
py::object addPipingStudy(const Call&);
py::object addStructureStudy(const Call&);
py::object removeStudy(const Call&);
py::object duplicateStudy(const Call&);

// Utilities
py::object find_first_file(const Call&);
py::object copyDirectoryToTemp(const Call&);
py::object inspectClass(const Call&);
py::object findNameSpaceAndAssembly(const Call&);

}  // namespace valtren
