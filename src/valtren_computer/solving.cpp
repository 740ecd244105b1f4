// Solving: dispatch onto a single-threaded-apartment worker, the two solver runs, the solution's lifetime.
#include "call.hpp"
#include "function.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"
#include "solve_lock.hpp"

#include <cstdarg>

namespace valtren {

// ---- Why a solve gave no solution ----------------------------------------------------------------
// The latest failure is kept where valtren_computer.last_solve_failure() finds it (None
// after a solve that gave a solution) and logged as a warning; the documented results,
// printed lines and the thread hook's report stay as they are. Whatever a diagnostic shows
// of an argument it takes through the keeper's `shown`, which never fails.
//
// The keeper of failure records (the package's _solve_failure module) is handed to the core
// by the package right after importing it, as the global `__solve_failures__`: the core
// imports nothing of the package. A dunder, so that it is neither one of the module's
// documented names nor mirrored into the package. A core loaded without its package has no
// keeper: it records nothing (the log still says why a solve failed) and shows an argument
// by its repr().

namespace {

// The keeper the package handed over, or None.
Ref failure_keeper(const Call& m) {
    Ref keeper = m.global(Name::dunder_solve_failures);
    if (keeper) return keeper;
    if (!PyErr_ExceptionMatches(PyExc_NameError)) return failed;
    PyErr_Clear();
    return none();
}

// keeper.<attribute>, None without a keeper.
Ref kept(const Call& m, Name attribute) {
    Ref keeper = failure_keeper(m);
    if (!keeper) return failed;
    if (keeper.ptr() == Py_None) return keeper;
    return m.attr(keeper.ptr(), attribute);
}

// keeper.<attribute> = value; nothing without a keeper.
bool keep(const Call& m, Name attribute, PyObject* value) {
    Ref keeper = failure_keeper(m);
    if (!keeper) return failed;
    return keeper.ptr() == Py_None || m.set_attr(keeper.ptr(), attribute, value);
}

// repr(value), else its type's name.
Ref repr_or_type_name(PyObject* value) {
    Ref text = steal(PyObject_Repr(value));
    if (text) return text;
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return failed;
    PyErr_Clear();
    return format("<%T object>", value);
}

}  // namespace

// What a diagnostic shows of an argument (repr(), else its type's name), whatever the
// argument's own methods do.
Ref shown(const Call& m, PyObject* value) {
    Ref keeper = failure_keeper(m);
    if (!keeper) return failed;
    if (keeper.ptr() == Py_None) return repr_or_type_name(value);
    return m.method(keeper.ptr(), Name::shown, value, true);
}

Ref error_message(const Call& m, PyObject* error) {
    Ref keeper = failure_keeper(m);
    if (!keeper) return failed;
    if (keeper.ptr() == Py_None) return repr_or_type_name(error);
    return m.method(keeper.ptr(), Name::message, error);
}

bool note_load_failure(const Call& m, PyObject* error) {
    return keep(m, Name::load_error, error);
}

namespace {

// Keeps the failure and returns the text to log; without a keeper that is the reason, or
// the exception's message when the reason is left to it.
Ref record_failure(const Call& m, PyObject* reason, PyObject* solver, PyObject* model, PyObject* status,
                   PyObject* exception, PyObject* traceback) {
    Ref keeper = failure_keeper(m);
    if (!keeper) return failed;
    if (keeper.ptr() != Py_None) {
        return m.method(keeper.ptr(), Name::record, reason, solver, model, status, exception, traceback);
    }
    Truth stated = truthy(reason);
    if (!stated) return failed;
    if (*stated || exception == Py_None) return borrow(reason);
    return error_message(m, exception);
}

bool keep_failure(const Call& m, PyObject* reason, PyObject* solver, PyObject* model, PyObject* status,
                  PyObject* exception, PyObject* traceback) {
    Ref text = record_failure(m, reason, solver, model, status, exception, traceback);
    if (!text) return failed;
    m.count_recorded_failure();
    return m.log(Logger::solving, 30, "solve gave no solution: %U", text.ptr());
}

// A solve that ended without a solution and without an exception.
bool solve_failed(const Call& m, PyObject* solver, PyObject* model, PyObject* status, const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    Ref reason = steal(PyUnicode_FromFormatV(pattern, arguments));
    va_end(arguments);
    if (!reason) return failed;
    return keep_failure(m, reason.ptr(), solver, model, status ? status : Py_None, Py_None, Py_None);
}

// A solve that gives no solution returns None, once it has said why.
template <class... Values>
PyObject* no_solution(const Call& m, PyObject* solver, PyObject* model, const char* pattern, Values... values) {
    if (!solve_failed(m, solver, model, nullptr, pattern, values...)) return failed;
    return give(none());
}

bool keep_raised_failure(const Call& m, PyObject* solver, PyObject* model, PyObject* error) {
    Ref traceback_module = steal(PyImport_ImportModule("traceback"));
    if (!traceback_module) return failed;
    Ref lines = steal(PyObject_CallMethod(traceback_module.ptr(), "format_exception", "O", error));
    if (!lines) return failed;
    Ref text = steal(PyUnicode_Join(m.name(Name::empty), lines.ptr()));
    if (!text) return failed;
    return keep_failure(m, m.name(Name::empty), solver, model, Py_None, error, text.ptr());
}

// A solve that ended with the pending exception, which stays pending.
void solve_raised(const Call& m, PyObject* solver, PyObject* model) {
    Ref error = steal(PyErr_GetRaisedException());
    if (!error) return;
    if (!keep_raised_failure(m, solver, model, error.ptr())) PyErr_WriteUnraisable(error.ptr());
    PyErr_SetRaisedException(error.release().ptr());
}

bool solve_succeeded(const Call& m) {
    return keep(m, Name::last, Py_None);
}

// ---- The two solvers -----------------------------------------------------------------------------

bool load_durvan_assemblies(const Call& m) {
    return m.load_dll(Name::Valtren_SDK_dll) && m.load_dll(Name::Valtren_Durvan_Core_dll);
}

bool load_roruz_assemblies(const Call& m) {
    return m.load_dll(Name::Valtren_SDK_dll) && m.load_dll(Name::Valtren_Helper_dll) &&
           m.load_dll(Name::Valtren_Roruz_Core_dll);
}

// What differs between a Durvan and a Roruz run.
struct SolverRun {
    Name name;               // as failure records and the log give it
    Name path;               // the global that holds the solver's path
    Name target;             // the module function that runs it on the worker thread
    const char* path_label;  // how a refused path is named
    bool (*load_assemblies)(const Call& m);
    // Durvan builds its analysis model in the run, and may end without one; Roruz builds it
    // before the run, and says there when it cannot.
    bool analysis_model_from_run;
};

constexpr SolverRun kDurvan{
    .name = Name::Durvan,
    .path = Name::_Durvan_,
    .target = Name::_DurvanSolve,
    .path_label = "Durvan path (_Durvan_)",
    .load_assemblies = load_durvan_assemblies,
    .analysis_model_from_run = true,
};
constexpr SolverRun kRoruz{
    .name = Name::Roruz,
    .path = Name::_Roruz_,
    .target = Name::_RoruzSolve,
    .path_label = "Roruz path (_Roruz_)",
    .load_assemblies = load_roruz_assemblies,
    .analysis_model_from_run = false,
};

// ---- The worker thread ---------------------------------------------------------------------------

enum class DaemonStyle { attribute, setDaemon };

bool make_daemon(const Call& m, PyObject* thread, DaemonStyle style) {
    if (style == DaemonStyle::attribute) return m.set_attr(thread, Name::daemon, Py_True);
    return static_cast<bool>(m.method(thread, Name::setDaemon, true));
}

// threading.Thread(target=<the run, as bound now>, args=(kelm, kelmFilename, directory)), a daemon.
Ref new_worker_thread(const Call& m, const SolverRun& run, PyObject* kelm, PyObject* kelmFilename, PyObject* directory,
                      DaemonStyle style) {
    Ref threading = m.global(Name::threading);
    if (!threading) return failed;
    Ref Thread = m.attr(threading.ptr(), Name::Thread);
    if (!Thread) return failed;
    Ref target = m.global(run.target);
    if (!target) return failed;
    Ref arguments = tuple({kelm, kelmFilename, directory});
    if (!arguments) return failed;
    Ref keywords = tuple({m.name(Name::target), m.name(Name::args)});
    if (!keywords) return failed;
    PyObject* stack[] = {target.ptr(), arguments.ptr()};
    Ref sta_thread = m.invoke_with_keywords(Thread.ptr(), stack, 2, keywords.ptr());
    if (!sta_thread || !make_daemon(m, sta_thread.ptr(), style)) return failed;
    return sta_thread;
}

bool say_the_run_goes_on(const Call& m, PyObject* kelmFilename) {
    Ref model = shown(m, kelmFilename);
    if (!model) return failed;
    return m.log(Logger::solving, 20,
                 "the caller stopped waiting for the run of %U; it goes on, and the next solve waits for it",
                 model.ptr());
}

// An interrupted join (Ctrl-C) leaves the run going: it stays among the workers, and
// whoever takes the solve lock next waits for it before touching what it uses. The
// interrupt travels on.
void stop_waiting_for(const Call& m, PyObject* workers, PyObject* sta_thread, PyObject* kelmFilename) {
    ErrorInFlight interrupt;
    Truth running = truthy(m.method(sta_thread, Name::is_alive));
    if (!running) PyErr_WriteUnraisable(sta_thread);
    if ((!running || !*running) && PySet_Discard(workers, sta_thread) < 0) PyErr_WriteUnraisable(workers);
    if (running && *running && !say_the_run_goes_on(m, kelmFilename)) PyErr_WriteUnraisable(sta_thread);
}

// Runs the solver's run on a fresh daemon thread and waits for it; the result crosses over
// in `_Solution_`. While it runs, the thread is known as a solver worker (see SolveLock).
PyObject* run_worker(const Call& m, const SolverRun& run, PyObject* kelm, PyObject* kelmFilename, PyObject* directory,
                     DaemonStyle style) {
    Ref sta_thread = new_worker_thread(m, run, kelm, kelmFilename, directory, style);
    if (!sta_thread) return failed;
    PyObject* workers = m.solve_workers();
    if (PySet_Add(workers, sta_thread.ptr()) < 0) return failed;
    const std::uint64_t failures_before = m.failures_recorded();
    bool joined = m.method(sta_thread.ptr(), Name::start) && m.method(sta_thread.ptr(), Name::join_thread);
    if (!joined) {
        stop_waiting_for(m, workers, sta_thread.ptr(), kelmFilename);
        return failed;
    }
    if (PySet_Discard(workers, sta_thread.ptr()) < 0) return failed;
    Ref solution = m.global(Name::_Solution_);
    if (!solution) return failed;
    // A run that fails says why itself; a target that ended otherwise (a rebound one that
    // raised) is recorded here.
    if (solution.ptr() == Py_None && m.failures_recorded() == failures_before &&
        !solve_failed(m, m.name(run.name), kelmFilename, nullptr,
                      "the solver's worker thread ended without a solution")) {
        return failed;
    }
    return give(std::move(solution));
}

// COM is initialised for the worker as a single-threaded apartment around `body`, and
// uninitialised on every way out of it; an error of the uninitialisation replaces the
// body's, as a `finally` clause's does.
template <class Body>
bool in_com_apartment(const Call& m, Body&& body) {
    Ref pythoncom = m.global(Name::pythoncom);
    if (!pythoncom || !m.method(pythoncom.ptr(), Name::CoInitialize)) return failed;
    bool done = body();
    Ref pending = steal(PyErr_GetRaisedException());
    pythoncom = m.global(Name::pythoncom);
    if (!pythoncom || !m.method(pythoncom.ptr(), Name::CoUninitialize)) return failed;
    PyErr_SetRaisedException(pending.release().ptr());
    return done;
}

// What a run does on the worker thread around its `body`: `_Solution_` starts empty, the
// body runs in a COM apartment, and an exception it ends with is recorded and travels on.
template <class Body>
PyObject* on_the_worker(const Call& m, const SolverRun& run, PyObject* kelmFilename, Body&& body) {
    if (!m.set_global(Name::_Solution_, Py_None)) return failed;
    if (in_com_apartment(m, body)) return give(none());
    solve_raised(m, m.name(run.name), kelmFilename);
    return failed;
}

// ---- Before a run --------------------------------------------------------------------------------

// isinstance(kelm.CalculationCode, code)
Truth has_code(const Call& m, PyObject* kelm, PyObject* code) {
    Ref calculation = m.attr(kelm, Name::CalculationCode);
    if (!calculation) return failed;
    return truthy(m.call_global(Name::isinstance, calculation, code));
}

bool check_model(const Call& m, PyObject* kelm, Name code_type, const char* wrong_kind_message) {
    Truth missing = equals(kelm, Py_None);
    if (!missing) return failed;
    if (*missing) return m.raise(Name::EnvironmentError, "Invalid kelm.");
    if (!m.load_dll(Name::Valtren_Tubrix_Core_dll)) return failed;
    Ref code = m.import_from(Name::Valtren_Tubrix_Core, code_type);
    if (!code) return failed;
    Truth matches = has_code(m, kelm, code.ptr());
    if (!matches) return failed;
    if (!*matches) return m.raise(Name::EnvironmentError, wrong_kind_message);
    return true;
}

// `_Roruz_ == None` (or `_Durvan_`): no such solver in the settings, recorded as the failure.
Truth solver_path_unset(const Call& m, const SolverRun& run, PyObject* kelmFilename) {
    Ref path = m.global(run.path);
    if (!path) return failed;
    Truth unset = equals(path.ptr(), Py_None);
    if (!unset || !*unset) return unset;
    if (!solve_failed(m, m.name(run.name), kelmFilename, nullptr, "the %U solver path is not set in the settings",
                      m.name(run.name))) {
        return failed;
    }
    return true;
}

// The worker hands these to Tubrix: refused on the caller's thread, where the error is seen.
bool check_run_paths(const Call& m, const SolverRun& run, PyObject* kelmFilename, PyObject* directory) {
    Ref path = m.global(run.path);
    if (!path) return failed;
    return m.check_host_argument(kelmFilename, "kelmFilename") && m.check_host_argument(directory, "directory") &&
           m.check_host_text(path.ptr(), run.path_label);
}

// The run of `run`'s solver on a worker thread, once its path is known to be set (else None,
// recorded) and its assemblies are loaded.
PyObject* run_solver(const Call& m, const SolverRun& run, PyObject* kelm, PyObject* kelmFilename, PyObject* directory,
                     DaemonStyle style) {
    Truth unset = solver_path_unset(m, run, kelmFilename);
    if (!unset) return failed;
    if (*unset) return give(none());
    if (!check_run_paths(m, run, kelmFilename, directory) || !run.load_assemblies(m)) return failed;
    return run_worker(m, run, kelm, kelmFilename, directory, style);
}

// ---- The end of a run ----------------------------------------------------------------------------

// `value <operation> 0`, as the solvers' results compare.
Truth compare_with_zero(PyObject* value, int operation) {
    Ref zero = steal(PyLong_FromLong(0));
    if (!zero) return failed;
    return compare(value, zero.ptr(), operation);
}

Truth has_analysis_model(const Call& m, PyObject* solver) {
    Ref analysis = m.method(solver, Name::GetAnalysisModel);
    if (!analysis) return failed;
    return not_equals(analysis.ptr(), Py_None);
}

// Solution(None, solver) becomes `_Solution_`, which keeps the solver.
bool keep_solution(const Call& m, PyObject* Solution, PyObject* solver) {
    Ref solution = m.invoke(Solution, Py_None, solver);
    if (!solution) return failed;
    return m.set_global(Name::_Solution_, solution.ptr()) && solve_succeeded(m);
}

// A run without a solution says why, and releases its solver: nothing else holds it.
template <class... Values>
bool give_up_the_run(const Call& m, const SolverRun& run, PyObject* solver, PyObject* kelmFilename, PyObject* status,
                     const char* pattern, Values... values) {
    if (!solve_failed(m, m.name(run.name), kelmFilename, status, pattern, values...)) return failed;
    return static_cast<bool>(m.method(solver, Name::Dispose));
}

// The end of a run, for both solvers: the run's status is logged; a run that succeeded with
// an analysis model becomes the solution, any other gives up.
bool end_of_run(const Call& m, const SolverRun& run, PyObject* Solution, PyObject* solver, PyObject* kelmFilename,
                PyObject* status) {
    Truth succeeded = compare_with_zero(status, Py_EQ);
    if (!succeeded) return failed;
    Ref model = shown(m, kelmFilename);
    if (!model) return failed;
    if (!m.log(Logger::solving, 10, "%U run of %U: status %R", m.name(run.name), model.ptr(), status)) return failed;
    if (!*succeeded) {
        return give_up_the_run(m, run, solver, kelmFilename, status, "the %U run returned status %S", m.name(run.name),
                               status);
    }
    Truth analysed = run.analysis_model_from_run ? has_analysis_model(m, solver) : Truth(true);
    if (!analysed) return failed;
    if (!*analysed) {
        return give_up_the_run(m, run, solver, kelmFilename, status, "the %U run gave no analysis model",
                               m.name(run.name));
    }
    return keep_solution(m, Solution, solver);
}

// ---- The two runs --------------------------------------------------------------------------------

// Durvan reads the model's solver input file (written first when there is none) and the
// directory's thermal file.
bool run_durvan(const Call& m, PyObject* kelm, PyObject* kelmFilename, PyObject* directory) {
    Ref studyname = m.stem(kelmFilename);
    if (!studyname) return failed;
    Ref frefile = solver_input_file(m, directory, studyname.ptr());
    if (!frefile) return failed;
    Truth exists = m.path_exists(frefile.ptr());
    if (!exists) return failed;
    if (!*exists && !m.call_global(Name::writeFreFile, kelm, kelmFilename)) return failed;
    Ref thffile = m.call_global(Name::find_first_file, directory, m.name(Name::dot_thf));
    if (!thffile) return failed;
    Ref solverPath = m.global(Name::_Durvan_);
    if (!solverPath) return failed;
    if (!m.check_host_text(solverPath.ptr(), kDurvan.path_label) ||
        !m.check_host_text(frefile.ptr(), "solver input file") || !m.check_host_text(thffile.ptr(), "thermal file")) {
        return failed;
    }
    Ref DurvanSolver = m.import_from(Name::Valtren_Durvan_Core, Name::DurvanSolver);
    if (!DurvanSolver) return failed;
    Ref Solution = m.import_from(Name::Valtren_Tubrix_Core, Name::Solution);
    if (!Solution) return failed;
    Ref solver = m.invoke(DurvanSolver.ptr(), solverPath, kelm, frefile, thffile);
    if (!solver || !m.set_attr(solver.ptr(), Name::IgnoreWarnings, Py_True)) return failed;
    Ref status = m.method(solver.ptr(), Name::Run);
    if (!status) return failed;
    return end_of_run(m, kDurvan, Solution.ptr(), solver.ptr(), kelmFilename, status.ptr());
}

// Roruz reads the model file itself and the directory's thermal file, and builds its
// analysis model before the run, in the module's culture.
bool run_roruz(const Call& m, PyObject* kelm, PyObject* kelmFilename, PyObject* directory) {
    Ref thffile = m.call_global(Name::find_first_file, directory, m.name(Name::dot_thf));
    if (!thffile) return failed;
    Ref solverPath = m.global(Name::_Roruz_);
    if (!solverPath) return failed;
    Ref modelPath = m.host_path(kelmFilename, "kelmFilename");
    if (!modelPath) return failed;
    if (!m.check_host_text(solverPath.ptr(), kRoruz.path_label) || !m.check_host_text(thffile.ptr(), "thermal file")) {
        return failed;
    }
    Ref clr = m.global(Name::clr);
    if (!clr || !m.method(clr.ptr(), Name::AddReference, m.name(Name::mscorlib)) || !use_module_culture(m)) {
        return failed;
    }
    Ref RoruzSolver = m.import_from(Name::Valtren_Roruz_Core, Name::RoruzSolver);
    if (!RoruzSolver) return failed;
    Ref Solution = m.import_from(Name::Valtren_Tubrix_Core, Name::Solution);
    if (!Solution) return failed;
    Ref solver = m.invoke(RoruzSolver.ptr(), solverPath, kelm, modelPath, thffile, false);
    if (!solver || !m.set_attr(solver.ptr(), Name::IgnoreWarnings, Py_True)) return failed;
    Ref built = m.method(solver.ptr(), Name::BuildAnalysisModel, false);
    if (!built) return failed;
    Truth unbuilt = compare_with_zero(built.ptr(), Py_LT);
    if (!unbuilt) return failed;
    if (*unbuilt) {
        return give_up_the_run(m, kRoruz, solver.ptr(), kelmFilename, built.ptr(),
                               "building the Roruz analysis model returned %S", built.ptr());
    }
    Ref status = m.method(solver.ptr(), Name::Run);
    if (!status) return failed;
    return end_of_run(m, kRoruz, Solution.ptr(), solver.ptr(), kelmFilename, status.ptr());
}

// ---- The sandbox's inputs ------------------------------------------------------------------------

// What a sandboxed solve copies, found by one piece of code for `solve` and `_solve_inputs`.
struct SandboxInputs {
    Ref model;       // os.fspath() of the model's path
    Ref directory;   // the model's directory ("." for a bare file name)
    Ref input_file;  // its own <stem>.fre, else the directory's conception.fre; empty when neither exists
    bool shared_input_file = false;  // the directory's conception.fre, for want of its own
    Ref thermal_file;                // the directory's first .thf as find_first_file finds it; empty when none
};

// A bare file name lives in the current directory, which has to be listed as ".".
Ref model_directory(const Call& m, PyObject* model) {
    Ref directory = m.os_path(Name::dirname, model);
    Truth named = truthy(directory);
    if (!named) return failed;
    if (*named) return directory;
    Ref os = m.global(Name::os);
    if (!os) return failed;
    return m.attr(os.ptr(), Name::curdir);
}

bool locate_input_file(const Call& m, SandboxInputs& found) {
    Ref parts = m.os_path(Name::splitext, found.model);
    if (!parts) return failed;
    Ref root = item_at(parts.ptr(), 0);
    if (!root) return failed;
    Ref own = concat(root.ptr(), m.name(Name::dot_fre));
    if (!own) return failed;
    Truth own_exists = m.path_exists(own.ptr());
    if (!own_exists) return failed;
    Ref input_file = *own_exists ? own : m.os_path(Name::join, found.directory, m.name(Name::conception_fre));
    if (!input_file) return failed;
    Truth input_exists = m.path_exists(input_file.ptr());
    if (!input_exists) return failed;
    if (*input_exists) found.input_file = std::move(input_file);
    found.shared_input_file = !*own_exists && *input_exists;
    return true;
}

bool locate_thermal_file(const Call& m, SandboxInputs& found) {
    Ref thermal_file = m.call_global(Name::find_first_file, found.directory, m.name(Name::dot_thf));
    if (!thermal_file) return failed;
    Truth thermal_exists = m.path_exists(thermal_file.ptr());
    if (!thermal_exists) return failed;
    if (*thermal_exists) found.thermal_file = std::move(thermal_file);
    return true;
}

bool locate_sandbox_inputs(const Call& m, PyObject* filename, SandboxInputs& found) {
    found.model = m.os(Name::fspath, filename);
    if (!found.model) return failed;
    found.directory = model_directory(m, found.model.ptr());
    if (!found.directory) return failed;
    return locate_input_file(m, found) && locate_thermal_file(m, found);
}

// The copy order: the model, then the files that travel with it.
Ref copy_order(const SandboxInputs& inputs) {
    Ref files = steal(PyList_New(0));
    if (!files) return failed;
    for (const Ref* file : {&inputs.model, &inputs.input_file, &inputs.thermal_file}) {
        if (*file && PyList_Append(files.ptr(), file->ptr()) < 0) return failed;
    }
    return steal(PyList_AsTuple(files.ptr()));
}

// Whether `name` in `directory` is a model file, as find_first_file matches them.
Truth is_model_file(const Call& m, PyObject* directory, PyObject* name) {
    Ref lowered = m.method(name, Name::lower);
    if (!lowered) return failed;
    Truth kelm = truthy(m.method(lowered.ptr(), Name::endswith, m.name(Name::dot_kelm)));
    if (!kelm || !*kelm) return kelm;
    Ref path = m.os_path(Name::join, directory, name);
    if (!path) return failed;
    return truthy(m.os_path(Name::isfile, path));
}

// Whether `directory` holds more than one model file.
Truth holds_several_models(const Call& m, PyObject* directory) {
    Ref names = m.os(Name::listdir, directory);
    if (!names) return failed;
    Ref iterator = steal(PyObject_GetIter(names.ptr()));
    if (!iterator) return failed;
    int models = 0;
    while (Ref name = steal(PyIter_Next(iterator.ptr()))) {
        Truth model = is_model_file(m, directory, name.ptr());
        if (!model) return failed;
        if (*model && ++models > 1) return true;
    }
    if (PyErr_Occurred()) return failed;
    return false;
}

// saveKelm writes a folder's conception.fre for every model there without a <name>.fre of
// its own, so the model saved last decides what Durvan reads for all of them. The files
// stay as written; the solve says so. A diagnostic: whatever goes wrong here, the solve
// goes on.
bool warn_of_a_shared_input_file(const Call& m, PyObject* filename, PyObject* solvername, const SandboxInputs& inputs) {
    if (!inputs.shared_input_file || !PyUnicode_Check(solvername) ||
        PyUnicode_CompareWithASCIIString(solvername, "Durvan") != 0) {
        return true;
    }
    return m.swallow_exceptions([&]() -> bool {
        Truth shared = holds_several_models(m, inputs.directory.ptr());
        if (!shared) return failed;
        if (!*shared) return true;
        Ref model = shown(m, filename);
        if (!model) return failed;
        Ref input_file = shown(m, inputs.input_file.ptr());
        if (!input_file) return failed;
        return m.log(Logger::solving, 30,
                     "%U is solved with %U, the input file that the other models of its folder share: the model "
                     "saved there last wrote it. Give each model a folder of its own, or its own <name>.fre",
                     model.ptr(), input_file.ptr());
    });
}

// ---- The sandbox ---------------------------------------------------------------------------------

// Copies the inputs into the sandbox, each under its own base name (so a fallback input
// file keeps the name "conception.fre"); returns the model's path there.
Ref copy_into_sandbox(const Call& m, PyObject* directory, const SandboxInputs& inputs) {
    Ref shutil = m.global(Name::shutil);
    if (!shutil) return failed;
    Ref files = copy_order(inputs);
    if (!files) return failed;
    Ref kelmFilename;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(files.ptr()); ++i) {
        PyObject* file = PyTuple_GET_ITEM(files.ptr(), i);
        Ref name = m.os_path(Name::basename, file);
        if (!name) return failed;
        Ref copy = m.os_path(Name::join, directory, name);
        if (!copy || !m.method(shutil.ptr(), Name::copy, file, copy)) return failed;
        if (i == 0) kelmFilename = copy;
    }
    return kelmFilename;
}

// shutil.rmtree(directory, ignore_errors=True)
bool remove_ignoring_errors(const Call& m, PyObject* directory) {
    Ref shutil = m.global(Name::shutil);
    if (!shutil) return failed;
    Ref rmtree = m.attr(shutil.ptr(), Name::rmtree);
    if (!rmtree) return failed;
    Ref keywords = tuple({m.name(Name::ignore_errors)});
    if (!keywords) return failed;
    PyObject* arguments[] = {directory, Py_True};
    return static_cast<bool>(m.invoke_with_keywords(rmtree.ptr(), arguments, 2, keywords.ptr()));
}

// A sandbox whose copy failed is removed: the caller never learns its name. The copy's
// error is what travels on.
void remove_failed_sandbox(const Call& m, PyObject* directory) {
    ErrorInFlight copy_error;
    if (!remove_ignoring_errors(m, directory)) PyErr_Clear();
}

// _Solution_.Dispose() and `_Solution_ = None`, when there is a solution.
bool dispose_solution(const Call& m) {
    Ref solution = m.global(Name::_Solution_);
    if (!solution) return failed;
    Truth present = not_equals(solution.ptr(), Py_None);
    if (!present) return failed;
    if (!*present) return true;
    return m.method(solution.ptr(), Name::Dispose) && m.set_global(Name::_Solution_, Py_None);
}

// ---- The sandbox at exit -------------------------------------------------------------------------
// A script that ends without disposeSolution() would leave its last sandbox on disk for good.
// The package registers an exit handler when it is imported (so it runs after the ones a
// script registers later, a solve in one of those included); it calls the hook installed
// here with the first sandbox. The hook releases the solution and removes the sandbox the
// module made last, unless `_tempDirectory_` was pointed elsewhere since. It never holds the
// exit up for long: a run still going after kExitWaitSeconds keeps its sandbox, and says so.

constexpr double kExitWaitSeconds = 5.0;

bool remove_sandbox_now(const Call& m) {
    Ref made = kept(m, Name::made_sandbox);
    if (!made) return failed;
    if (made.ptr() == Py_None) return true;  // none made, or no keeper to say which
    Ref tempDirectory = m.global(Name::_tempDirectory_);
    if (!tempDirectory) return failed;
    Truth ours = equals(tempDirectory.ptr(), made.ptr());
    if (!ours) return failed;
    if (!*ours) return true;
    Truth directory = truthy(m.os_path(Name::isdir, tempDirectory));
    if (!directory || !*directory) return static_cast<bool>(directory);
    if (!dispose_solution(m)) return failed;
    Ref shutil = m.global(Name::shutil);
    if (!shutil || !m.method(shutil.ptr(), Name::rmtree, tempDirectory)) return failed;
    return m.log(Logger::solving, 10, "removed the sandbox %R at exit", tempDirectory.ptr());
}

bool leave_sandbox_to_a_run(const Call& m) {
    Ref tempDirectory = m.global(Name::_tempDirectory_);
    if (!tempDirectory) return failed;
    return m.log(Logger::solving, 30, "a solve was still running at exit: its sandbox %R is left on disk",
                 tempDirectory.ptr());
}

PyObject* remove_sandbox_with(const Call& m) {
    Ref wait = steal(PyFloat_FromDouble(kExitWaitSeconds));
    if (!wait) return failed;
    Truth acquired = truthy(m.method(m.solve_lock(), Name::acquire, true, wait));
    if (!acquired) return failed;
    if (!*acquired) {
        if (!leave_sandbox_to_a_run(m)) return failed;
        return give(none());
    }
    bool removed = false;
    Ref failure;
    bool done = m.swallow_exceptions(
        [&] {
            if (!finish_abandoned_runs(m, wait.ptr())) return false;
            if (PySet_GET_SIZE(m.solve_workers()) > 0) return leave_sandbox_to_a_run(m);
            return remove_sandbox_now(m);
        },
        &removed, &failure);
    if (done && !removed) done = m.log(Logger::solving, 30, "could not remove the sandbox at exit: %S", failure.ptr());
    {
        ErrorInFlight pending;
        Ref released = m.method(m.solve_lock(), Name::release);
        if (!released) PyErr_WriteUnraisable(m.solve_lock());
    }
    if (!done) return failed;
    return give(none());
}

}  // namespace

extern const Function disposeSolution_function;  // the exit hook works as disposeSolution() does

namespace {

PyObject* remove_sandbox_at_exit(PyObject*, PyObject*) {
    return call_in_loaded_module(disposeSolution_function, remove_sandbox_with);
}

PyMethodDef exit_hook_definition = {"remove_sandbox_at_exit", remove_sandbox_at_exit, METH_NOARGS, nullptr};

// Notes the sandbox just made, and installs the exit hook with the first one.
bool remember_sandbox(const Call& m, PyObject* directory, PyObject* model) {
    Ref hook = kept(m, Name::exit_hook);
    if (!hook) return failed;
    if (hook.ptr() == Py_None) {
        hook = steal(PyCFunction_New(&exit_hook_definition, nullptr));
        if (!hook || !keep(m, Name::exit_hook, hook.ptr())) return failed;
    }
    return keep(m, Name::sandbox_model, model) && keep(m, Name::made_sandbox, directory);
}

// ---- The steps of a solve ------------------------------------------------------------------------

bool print_line(const Call& m, const char* line) {
    Ref text = steal(PyUnicode_FromString(line));
    if (!text) return failed;
    return m.print(text);
}

PyObject* no_model_file(const Call& m, PyObject* filename, PyObject* solvername) {
    if (!print_line(m, "Invalid filename")) return failed;
    return no_solution(m, solvername, filename, "the model file does not exist");
}

// Where the solve runs: a fresh sandbox path, or the model's own directory.
Ref solve_directory(const Call& m, PyObject* sandbox, const SandboxInputs& inputs) {
    Truth sandboxed = truthy(sandbox);
    if (!sandboxed) return failed;
    if (*sandboxed) return unique_temp_path(m);
    return inputs.directory;
}

// Each of these paths reaches Tubrix; refuse them before a sandbox is made.
bool check_solve_paths(const Call& m, PyObject* filename, const SandboxInputs& inputs, PyObject* directory) {
    if (!m.check_host_argument(filename, "filename")) return failed;
    if (inputs.input_file && !m.check_host_text(inputs.input_file.ptr(), "solver input file")) return failed;
    if (inputs.thermal_file && !m.check_host_text(inputs.thermal_file.ptr(), "thermal file found next to the model")) {
        return failed;
    }
    return m.check_host_text(directory, "solve directory");
}

// Makes the sandbox `directory` with copies of the inputs; returns the model's copy.
Ref make_sandbox(const Call& m, PyObject* filename, PyObject* directory, const SandboxInputs& inputs) {
    if (!m.os(Name::makedirs, directory)) return failed;
    Ref kelmFilename = copy_into_sandbox(m, directory, inputs);
    if (!kelmFilename) {
        remove_failed_sandbox(m, directory);
        return failed;
    }
    Ref model = shown(m, filename);
    if (!model || !m.set_global(Name::_tempDirectory_, directory) ||
        !remember_sandbox(m, directory, inputs.model.ptr()) ||
        !m.log(Logger::solving, 10, "made the sandbox %R for %U", directory, model.ptr())) {
        return failed;
    }
    return kelmFilename;
}

// The model the solve loads: the caller's, or its copy in the sandbox made here when
// `directory` does not exist yet.
Ref model_to_solve(const Call& m, PyObject* filename, PyObject* directory, const SandboxInputs& inputs) {
    Truth directory_exists = m.path_exists(directory);
    if (!directory_exists) return failed;
    if (*directory_exists) return borrow(filename);
    return make_sandbox(m, filename, directory, inputs);
}

// loadKelm(kelmFilename), with the reason of the host's refusal noted afresh.
Ref load_model(const Call& m, PyObject* kelmFilename) {
    if (!note_load_failure(m, Py_None)) return failed;
    return m.call_global(Name::loadKelm, kelmFilename);
}

PyObject* model_not_loaded(const Call& m, PyObject* solvername, PyObject* kelmFilename) {
    if (!print_line(m, "Invalid kelm")) return failed;
    Ref error = kept(m, Name::load_error);
    if (!error) return failed;
    Ref reason = steal(PyUnicode_FromString("the model file could not be loaded"));
    if (!reason) return failed;
    if (!keep_failure(m, reason.ptr(), solvername, kelmFilename, Py_None, error.ptr(), Py_None)) return failed;
    return give(none());
}

// Hands the model to the run its kind calls for; the solution is what the run left in `_Solution_`.
PyObject* solve_by_kind(const Call& m, PyObject* kelm, PyObject* kelmFilename, PyObject* filename, PyObject* solvername,
                        PyObject* directory, const SandboxInputs& inputs) {
    if (!m.load_dll(Name::Valtren_Tubrix_Core_dll)) return failed;
    Ref PipingCode, StructureCode;
    if (!m.import_from(Name::Valtren_Tubrix_Core, Name::PipingCode, PipingCode, Name::StructureCode, StructureCode)) {
        return failed;
    }
    Truth piping = has_code(m, kelm, PipingCode.ptr());
    if (!piping) return failed;
    if (*piping) {
        if (!warn_of_a_shared_input_file(m, filename, solvername, inputs) ||
            !m.call_global(Name::solvePipingModel, kelm, kelmFilename, solvername, directory)) {
            return failed;
        }
        return give(m.global(Name::_Solution_));
    }
    Truth structure = has_code(m, kelm, StructureCode.ptr());
    if (!structure) return failed;
    if (*structure) {
        if (!m.call_global(Name::solveStructureModel, kelm, kelmFilename, directory)) return failed;
        return give(m.global(Name::_Solution_));
    }
    return no_solution(m, solvername, kelmFilename, "the model is neither a piping nor a structure model");
}

// shutil.rmtree(_tempDirectory_) when it names a directory.
bool remove_sandbox(const Call& m) {
    Ref tempDirectory = m.global(Name::_tempDirectory_);
    Truth named = truthy(tempDirectory);
    if (!named) return failed;
    if (!*named) return true;
    Truth directory = truthy(m.os_path(Name::isdir, tempDirectory));
    if (!directory) return failed;
    if (!*directory) return true;
    Ref shutil = m.global(Name::shutil);
    if (!shutil || !m.method(shutil.ptr(), Name::rmtree, tempDirectory)) return failed;
    return m.log(Logger::solving, 10, "removed the sandbox %R", tempDirectory.ptr());
}

bool report_sandbox_left(const Call& m, PyObject* failure) {
    Ref message = steal(PyUnicode_FromString("Impossible to delete temp directory :"));
    if (!message || !m.print(message, failure)) return failed;
    return m.log(Logger::solving, 30, "could not remove the sandbox: %S", failure);
}

PyObject* unknown_solver(const Call& m, PyObject* solvername, PyObject* kelmFilename) {
    if (!print_line(m, "Invalid solver name. use 'Roruz' or 'Durvan'.")) return failed;
    Ref name = shown(m, solvername);
    if (!name) return failed;
    return no_solution(m, solvername, kelmFilename, "unknown solver name %U: use 'Roruz' or 'Durvan'", name.ptr());
}

}  // namespace

VALTREN_FUNCTION(solve,
                 "Solve a piping/structure kelm with use of a solver in a sandbox or not.\n"
                 "solvername can be 'Roruz' or 'Durvan'.\n"
                 "The path of the selected solver must exist in Tubrix's settings.\n"
                 "Return a Solution object or None if invalid filename or solvername.",
                 filename, solvername, sandbox) {
    if (!m.guard()) return failed;
    Truth exists = m.path_exists(filename);
    if (!exists) return failed;
    if (!*exists) return no_model_file(m, filename, solvername);
    SolveLock solves_apart(m);
    if (!solves_apart.acquired() || !m.call_global(Name::disposeSolution)) return failed;

    SandboxInputs inputs;
    if (!locate_sandbox_inputs(m, filename, inputs)) return failed;
    Ref directory = solve_directory(m, sandbox, inputs);
    if (!directory || !check_solve_paths(m, filename, inputs, directory.ptr())) return failed;
    Ref kelmFilename = model_to_solve(m, filename, directory.ptr(), inputs);
    if (!kelmFilename) return failed;

    Ref kelm = load_model(m, kelmFilename.ptr());
    if (!kelm) return failed;
    Truth invalid = equals(kelm.ptr(), Py_None);
    if (!invalid) return failed;
    if (*invalid) return model_not_loaded(m, solvername, kelmFilename.ptr());
    return solve_by_kind(m, kelm.ptr(), kelmFilename.ptr(), filename, solvername, directory.ptr(), inputs);
}

VALTREN_FUNCTION(disposeSolution, "Close the solution file and free the memory.") {
    SolveLock solves_apart(m);
    if (!solves_apart.acquired() || !dispose_solution(m)) return failed;
    bool deleted = false;
    Ref failure;
    if (!m.swallow_exceptions([&] { return remove_sandbox(m); }, &deleted, &failure)) return failed;
    if (!deleted && !report_sandbox_left(m, failure.ptr())) return failed;
    return give(none());
}

VALTREN_FUNCTION(solvePipingModel,
                 "Solve a piping kelm with use of a solver.\n"
                 "solvername can be 'Roruz' or 'Durvan'.\n"
                 "The path of the selected solver must exist in Tubrix's settings.\n"
                 "Return a Solution object.",
                 kelm, kelmFilename, solvername, directory) {
    if (!m.guard(Name::_validTubrix_)) return failed;
    SolveLock solves_apart(m);
    if (!solves_apart.acquired()) return failed;
    if (!check_model(m, kelm, Name::PipingCode, "The kelm is not a piping model.")) return failed;
    if (!m.set_global(Name::_Solution_, Py_None)) return failed;
    Truth roruz = equals(solvername, m.name(Name::Roruz));
    if (!roruz) return failed;
    if (*roruz) return run_solver(m, kRoruz, kelm, kelmFilename, directory, DaemonStyle::attribute);
    Truth durvan = equals(solvername, m.name(Name::Durvan));
    if (!durvan) return failed;
    if (*durvan) return run_solver(m, kDurvan, kelm, kelmFilename, directory, DaemonStyle::attribute);
    return unknown_solver(m, solvername, kelmFilename);
}

VALTREN_FUNCTION(solveStructureModel,
                 "Solve a structure kelm with use of a Roruz solver.\n"
                 "The path of Roruz solver must exist in Tubrix's settings.\n"
                 "Return a Solution object.",
                 kelm, kelmFilename, directory) {
    if (!m.guard(Name::_validFramrix_)) return failed;
    SolveLock solves_apart(m);
    if (!solves_apart.acquired()) return failed;
    if (!check_model(m, kelm, Name::StructureCode, "The kelm is not a structure model.")) return failed;
    if (!m.set_global(Name::_Solution_, Py_None)) return failed;
    return run_solver(m, kRoruz, kelm, kelmFilename, directory, DaemonStyle::setDaemon);
}

VALTREN_FUNCTION(_DurvanSolve,
                 "Private method.\n"
                 "Solve a kelm with Durvan solver in directory.\n"
                 "Global _Durvan_ path exists.\n"
                 "Fill the global variable _Solution_ ",
                 kelm, kelmFilename, directory) {
    return on_the_worker(m, kDurvan, kelmFilename, [&] { return run_durvan(m, kelm, kelmFilename, directory); });
}

VALTREN_FUNCTION(_RoruzSolve,
                 "Private method.\n"
                 "Solve a kelm with Roruz solver in directory.\n"
                 "Global _Roruz_ path exists.\n"
                 "Fill the global variable _Solution_ ",
                 kelm, kelmFilename, directory) {
    return on_the_worker(m, kRoruz, kelmFilename, [&] { return run_roruz(m, kelm, kelmFilename, directory); });
}

VALTREN_FUNCTION(_solve_inputs,
                 "Private method.\n"
                 "The files that solve(filename, solvername, True) copies into its sandbox, in copy order:\n"
                 "the model file, its solver input file if one exists, the first thermal file of its folder if any.\n"
                 "An empty tuple when the model file does not exist.",
                 filename) {
    Truth exists = m.path_exists(filename);
    if (!exists) return failed;
    if (!*exists) return PyTuple_New(0);
    SandboxInputs inputs;
    if (!locate_sandbox_inputs(m, filename, inputs)) return failed;
    return give(copy_order(inputs));
}

// The functions this unit defines, in the module's order; the private helper in a table of
// its own, as the module defines it after all the public ones.
extern constinit const FunctionTable solving_functions =
    function_table<&solve_function, &disposeSolution_function, &solvePipingModel_function,
                   &solveStructureModel_function, &_DurvanSolve_function, &_RoruzSolve_function>;
extern constinit const FunctionTable solving_helpers = function_table<&_solve_inputs_function>;

}  // namespace valtren
