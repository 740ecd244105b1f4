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
// of an argument it takes through the failure module's `shown`, which never fails.

namespace {

Ref failures_module(const Call& m) {
    return m.solve_failures();
}

}  // namespace

// What a diagnostic shows of an argument (repr(), else its type's name), whatever the
// argument's own methods do.
Ref shown(const Call& m, PyObject* value) {
    Ref module = failures_module(m);
    return module ? m.method(module.ptr(), Name::shown, value, true) : Ref();
}

Ref error_message(const Call& m, PyObject* error) {
    Ref module = failures_module(m);
    return module ? m.method(module.ptr(), Name::message, error) : Ref();
}

bool note_load_failure(const Call& m, PyObject* error) {
    Ref module = failures_module(m);
    return module && m.set_attr(module.ptr(), Name::load_error, error);
}

namespace {

bool keep_failure(const Call& m, PyObject* reason, PyObject* solver, PyObject* model, PyObject* status,
                  PyObject* exception, PyObject* traceback) {
    Ref module = failures_module(m);
    Ref text =
        module ? m.method(module.ptr(), Name::record, reason, solver, model, status, exception, traceback) : Ref();
    if (!text) return false;
    m.count_recorded_failure();
    return m.log(Logger::solving, 30, "solve gave no solution: %U", text.ptr());
}

// A solve that ended without a solution and without an exception.
bool solve_failed(const Call& m, PyObject* solver, PyObject* model, PyObject* status, const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    Ref reason = steal(PyUnicode_FromFormatV(pattern, arguments));
    va_end(arguments);
    return reason && keep_failure(m, reason.ptr(), solver, model, status ? status : Py_None, Py_None, Py_None);
}

// A solve that ended with the pending exception, which stays pending.
void solve_raised(const Call& m, PyObject* solver, PyObject* model) {
    Ref error = steal(PyErr_GetRaisedException());
    if (!error) return;
    Ref traceback_module = steal(PyImport_ImportModule("traceback"));
    Ref lines = traceback_module
                    ? steal(PyObject_CallMethod(traceback_module.ptr(), "format_exception", "O", error.ptr()))
                    : Ref();
    Ref empty = borrow(m.name(Name::empty));
    Ref text = lines ? steal(PyUnicode_Join(empty.ptr(), lines.ptr())) : Ref();
    if (!text || !keep_failure(m, m.name(Name::empty), solver, model, Py_None, error.ptr(), text.ptr())) {
        PyErr_WriteUnraisable(error.ptr());
    }
    PyErr_SetRaisedException(error.release().ptr());
}

bool solve_succeeded(const Call& m) {
    Ref module = failures_module(m);
    return module && m.set_attr(module.ptr(), Name::last, Py_None);
}

enum class DaemonStyle { attribute, setDaemon };

// Runs `target` on a fresh daemon thread and waits for it; the result crosses over in
// `_Solution_`. While it runs, the thread is known as a solver worker (see SolveLock).
PyObject* run_worker(const Call& m, Name target, PyObject* kelm, PyObject* kelmFilename, PyObject* directory,
                     DaemonStyle style) {
    Ref threading = m.global(Name::threading);
    Ref Thread = threading ? m.attr(threading.ptr(), Name::Thread) : Ref();
    Ref run = Thread ? m.global(target) : Ref();
    Ref arguments = run ? tuple({kelm, kelmFilename, directory}) : Ref();
    Ref keywords = arguments ? tuple({m.name(Name::target), m.name(Name::args)}) : Ref();
    if (!keywords) return nullptr;
    PyObject* stack[] = {run.ptr(), arguments.ptr()};
    Ref sta_thread = m.invoke_with_keywords(Thread.ptr(), stack, 2, keywords.ptr());
    if (!sta_thread) return nullptr;
    bool daemon = style == DaemonStyle::attribute
                      ? m.set_attr(sta_thread.ptr(), Name::daemon, Py_True)
                      : static_cast<bool>(m.method(sta_thread.ptr(), Name::setDaemon, true));
    if (!daemon) return nullptr;
    PyObject* workers = m.solve_workers();
    if (PySet_Add(workers, sta_thread.ptr()) < 0) return nullptr;
    const std::uint64_t failures_before = m.failures_recorded();
    bool joined = m.method(sta_thread.ptr(), Name::start) && m.method(sta_thread.ptr(), Name::join_thread);
    if (!joined) {
        // An interrupted join (Ctrl-C) leaves the run going: it stays among the workers, and
        // whoever takes the solve lock next waits for it before touching what it uses.
        PyObject* pending = PyErr_GetRaisedException();
        Truth running = truthy(m.method(sta_thread.ptr(), Name::is_alive));
        if (!running) PyErr_WriteUnraisable(sta_thread.ptr());
        if ((!running || !*running) && PySet_Discard(workers, sta_thread.ptr()) < 0) {
            PyErr_WriteUnraisable(workers);
        }
        Ref model = running && *running ? shown(m, kelmFilename) : Ref();
        if (running && *running &&
            (!model ||
             !m.log(Logger::solving, 20,
                    "the caller stopped waiting for the run of %U; it goes on, and the next solve waits for it",
                    model.ptr()))) {
            PyErr_WriteUnraisable(sta_thread.ptr());
        }
        PyErr_SetRaisedException(pending);
        return nullptr;
    }
    if (PySet_Discard(workers, sta_thread.ptr()) < 0) return nullptr;
    Ref solution = m.global(Name::_Solution_);
    if (!solution) return nullptr;
    // A run that fails says why itself; a target that ended otherwise (a rebound one that
    // raised) is recorded here.
    if (solution.ptr() == Py_None && m.failures_recorded() == failures_before &&
        !solve_failed(m, m.name(target == Name::_DurvanSolve ? Name::Durvan : Name::Roruz), kelmFilename, nullptr,
                      "the solver's worker thread ended without a solution")) {
        return nullptr;
    }
    return give(std::move(solution));
}

// COM is initialised for the worker as a single-threaded apartment around `body`, and
// uninitialised on every way out of it; an error of the uninitialisation replaces the
// body's, as a `finally` clause's does.
template <class Body>
bool in_com_apartment(const Call& m, Body&& body) {
    Ref pythoncom = m.global(Name::pythoncom);
    if (!pythoncom || !m.method(pythoncom.ptr(), Name::CoInitialize)) return false;
    bool done = body();
    PyObject* pending = PyErr_GetRaisedException();
    pythoncom = m.global(Name::pythoncom);
    bool uninitialised = pythoncom && m.method(pythoncom.ptr(), Name::CoUninitialize);
    if (!uninitialised) {
        Py_XDECREF(pending);
        return false;
    }
    PyErr_SetRaisedException(pending);
    return done;
}

bool load_roruz_assemblies(const Call& m) {
    return m.load_dll(Name::Valtren_SDK_dll) && m.load_dll(Name::Valtren_Helper_dll) &&
           m.load_dll(Name::Valtren_Roruz_Core_dll);
}

// isinstance(kelm.CalculationCode, code)
Truth has_code(const Call& m, PyObject* kelm, PyObject* code) {
    Ref calculation = m.attr(kelm, Name::CalculationCode);
    return calculation ? truthy(m.call_global(Name::isinstance, calculation, code)) : std::nullopt;
}

bool check_model(const Call& m, PyObject* kelm, Name code_type, const char* wrong_kind_message) {
    Truth missing = equals(kelm, Py_None);
    if (!missing) return false;
    if (*missing) return m.raise(Name::EnvironmentError, "Invalid kelm.");
    if (!m.load_dll(Name::Valtren_Tubrix_Core_dll)) return false;
    Ref code = m.import_from(Name::Valtren_Tubrix_Core, code_type);
    Truth matches = code ? has_code(m, kelm, code.ptr()) : std::nullopt;
    if (!matches) return false;
    return *matches || m.raise(Name::EnvironmentError, wrong_kind_message);
}

// `_Roruz_ == None` (or `_Durvan_`): no such solver in the settings, recorded as the failure.
Truth solver_path_unset(const Call& m, Name solver_path, PyObject* kelmFilename) {
    Ref path = m.global(solver_path);
    Truth unset = path ? equals(path.ptr(), Py_None) : std::nullopt;
    if (!unset || !*unset) return unset;
    const bool durvan = solver_path == Name::_Durvan_;
    if (!solve_failed(m, m.name(durvan ? Name::Durvan : Name::Roruz), kelmFilename, nullptr,
                      durvan ? "the Durvan solver path is not set in the settings"
                             : "the Roruz solver path is not set in the settings")) {
        return std::nullopt;
    }
    return true;
}

// The worker hands these to Tubrix: refused on the caller's thread, where the error is seen.
bool check_run_paths(const Call& m, PyObject* kelmFilename, PyObject* directory, Name solver_path) {
    Ref path = m.global(solver_path);
    return path && m.check_host_argument(kelmFilename, "kelmFilename") &&
           m.check_host_argument(directory, "directory") &&
           m.check_host_text(path.ptr(),
                             solver_path == Name::_Durvan_ ? "Durvan path (_Durvan_)" : "Roruz path (_Roruz_)");
}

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
    if (!named) return {};
    if (*named) return directory;
    Ref os = m.global(Name::os);
    return os ? m.attr(os.ptr(), Name::curdir) : Ref();
}

bool locate_sandbox_inputs(const Call& m, PyObject* filename, SandboxInputs& found) {
    found.model = m.os(Name::fspath, filename);
    found.directory = found.model ? model_directory(m, found.model.ptr()) : Ref();
    if (!found.directory) return false;
    Ref parts = m.os_path(Name::splitext, found.model);
    Ref root = parts ? item_at(parts.ptr(), 0) : Ref();
    Ref own = root ? concat(root.ptr(), m.name(Name::dot_fre)) : Ref();
    Truth own_exists = own ? m.path_exists(own.ptr()) : std::nullopt;
    if (!own_exists) return false;
    Ref input_file = *own_exists ? own : m.os_path(Name::join, found.directory, m.name(Name::conception_fre));
    Truth input_exists = input_file ? m.path_exists(input_file.ptr()) : std::nullopt;
    if (!input_exists) return false;
    if (*input_exists) found.input_file = std::move(input_file);
    found.shared_input_file = !*own_exists && *input_exists;
    Ref thermal_file = m.call_global(Name::find_first_file, found.directory, m.name(Name::dot_thf));
    Truth thermal_exists = thermal_file ? m.path_exists(thermal_file.ptr()) : std::nullopt;
    if (!thermal_exists) return false;
    if (*thermal_exists) found.thermal_file = std::move(thermal_file);
    return true;
}

// The copy order: the model, then the files that travel with it.
Ref copy_order(const SandboxInputs& inputs) {
    Ref files = steal(PyList_New(0));
    if (!files) return {};
    for (const Ref* file : {&inputs.model, &inputs.input_file, &inputs.thermal_file}) {
        if (*file && PyList_Append(files.ptr(), file->ptr()) < 0) return {};
    }
    return steal(PyList_AsTuple(files.ptr()));
}

// Whether `directory` holds more than one model file (named as find_first_file matches them).
Truth holds_several_models(const Call& m, PyObject* directory) {
    Ref names = m.os(Name::listdir, directory);
    Ref iterator = names ? steal(PyObject_GetIter(names.ptr())) : Ref();
    if (!iterator) return std::nullopt;
    int models = 0;
    while (Ref name = steal(PyIter_Next(iterator.ptr()))) {
        Ref lowered = m.method(name.ptr(), Name::lower);
        Truth kelm = lowered ? truthy(m.method(lowered.ptr(), Name::endswith, m.name(Name::dot_kelm))) : std::nullopt;
        if (!kelm) return std::nullopt;
        if (!*kelm) continue;
        Ref path = m.os_path(Name::join, directory, name);
        Truth file = path ? truthy(m.os_path(Name::isfile, path)) : std::nullopt;
        if (!file) return std::nullopt;
        if (*file && ++models > 1) return true;
    }
    if (PyErr_Occurred()) return std::nullopt;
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
    return m.swallow_exceptions([&] {
        Truth shared = holds_several_models(m, inputs.directory.ptr());
        if (!shared || !*shared) return static_cast<bool>(shared);
        Ref model = shown(m, filename);
        Ref input_file = model ? shown(m, inputs.input_file.ptr()) : Ref();
        return input_file && m.log(Logger::solving, 30,
                                   "%U is solved with %U, the input file that the other models of its folder "
                                   "share: the model saved there last wrote it. Give each model a folder of its "
                                   "own, or its own <name>.fre",
                                   model.ptr(), input_file.ptr());
    });
}

// Copies the inputs into the sandbox, each under its own base name (so a fallback input
// file keeps the name "conception.fre"); returns the model's path there.
Ref copy_into_sandbox(const Call& m, PyObject* directory, const SandboxInputs& inputs) {
    Ref shutil = m.global(Name::shutil);
    Ref files = shutil ? copy_order(inputs) : Ref();
    if (!files) return {};
    Ref kelmFilename;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(files.ptr()); ++i) {
        PyObject* file = PyTuple_GET_ITEM(files.ptr(), i);
        Ref name = m.os_path(Name::basename, file);
        Ref copy = name ? m.os_path(Name::join, directory, name) : Ref();
        if (!copy || !m.method(shutil.ptr(), Name::copy, file, copy)) return {};
        if (i == 0) kelmFilename = copy;
    }
    return kelmFilename;
}

// A sandbox whose copy failed is removed: the caller never learns its name. The copy's
// error is what travels on.
void remove_failed_sandbox(const Call& m, PyObject* directory) {
    PyObject* pending = PyErr_GetRaisedException();
    Ref shutil = m.global(Name::shutil);
    Ref rmtree = shutil ? m.attr(shutil.ptr(), Name::rmtree) : Ref();
    Ref keywords = rmtree ? tuple({m.name(Name::ignore_errors)}) : Ref();
    PyObject* arguments[] = {directory, Py_True};
    if (!keywords || !m.invoke_with_keywords(rmtree.ptr(), arguments, 2, keywords.ptr())) PyErr_Clear();
    PyErr_SetRaisedException(pending);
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
    Ref failures = failures_module(m);
    Ref made = failures ? m.attr(failures.ptr(), Name::made_sandbox) : Ref();
    Ref tempDirectory = made ? m.global(Name::_tempDirectory_) : Ref();
    Truth ours = tempDirectory ? equals(tempDirectory.ptr(), made.ptr()) : std::nullopt;
    if (!ours) return false;
    Truth directory = *ours ? truthy(m.os_path(Name::isdir, tempDirectory)) : Truth(false);
    if (!directory || !*directory) return static_cast<bool>(directory);
    Ref solution = m.global(Name::_Solution_);
    Truth present = solution ? not_equals(solution.ptr(), Py_None) : std::nullopt;
    if (!present) return false;
    if (*present && (!m.method(solution.ptr(), Name::Dispose) || !m.set_global(Name::_Solution_, Py_None))) {
        return false;
    }
    Ref shutil = m.global(Name::shutil);
    return shutil && m.method(shutil.ptr(), Name::rmtree, tempDirectory) &&
           m.log(Logger::solving, 10, "removed the sandbox %R at exit", tempDirectory.ptr());
}

bool leave_sandbox_to_a_run(const Call& m) {
    Ref tempDirectory = m.global(Name::_tempDirectory_);
    return tempDirectory &&
           m.log(Logger::solving, 30, "a solve was still running at exit: its sandbox %R is left on disk",
                 tempDirectory.ptr());
}

PyObject* remove_sandbox_with(const Call& m) {
    Ref wait = steal(PyFloat_FromDouble(kExitWaitSeconds));
    Ref locked = wait ? m.method(m.solve_lock(), Name::acquire, true, wait) : Ref();
    Truth acquired = truthy(locked);
    if (!acquired) return nullptr;
    if (!*acquired) return leave_sandbox_to_a_run(m) ? give(none()) : nullptr;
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
    PyObject* pending = PyErr_GetRaisedException();
    Ref released = m.method(m.solve_lock(), Name::release);
    if (!released) PyErr_WriteUnraisable(m.solve_lock());
    PyErr_SetRaisedException(pending);
    return done ? give(none()) : nullptr;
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
    Ref failures = failures_module(m);
    Ref hook = failures ? m.attr(failures.ptr(), Name::exit_hook) : Ref();
    if (!hook) return false;
    if (hook.ptr() == Py_None) {
        hook = steal(PyCFunction_New(&exit_hook_definition, nullptr));
        if (!hook || !m.set_attr(failures.ptr(), Name::exit_hook, hook.ptr())) return false;
    }
    return m.set_attr(failures.ptr(), Name::sandbox_model, model) &&
           m.set_attr(failures.ptr(), Name::made_sandbox, directory);
}

PyObject* print_line(const Call& m, const char* line) {
    Ref text = steal(PyUnicode_FromString(line));
    if (!text || !m.print(text)) return nullptr;
    return give(none());
}

}  // namespace

VALTREN_FUNCTION(solve,
                 "Solve a piping/structure kelm with use of a solver in a sandbox or not.\n"
                 "solvername can be 'Roruz' or 'Durvan'.\n"
                 "The path of the selected solver must exist in Tubrix's settings.\n"
                 "Return a Solution object or None if invalid filename or solvername.",
                 filename, solvername, sandbox) {
    if (!m.guard()) return nullptr;
    Truth exists = m.path_exists(filename);
    if (!exists) return nullptr;
    if (!*exists) {
        if (!print_line(m, "Invalid filename")) return nullptr;
        return solve_failed(m, solvername, filename, nullptr, "the model file does not exist") ? give(none()) : nullptr;
    }
    SolveLock solves_apart(m);
    if (!solves_apart.acquired() || !m.call_global(Name::disposeSolution)) return nullptr;

    SandboxInputs inputs;
    Truth sandboxed = locate_sandbox_inputs(m, filename, inputs) ? truthy(sandbox) : std::nullopt;
    if (!sandboxed) return nullptr;
    Ref kelmFilename = borrow(filename);
    Ref directory = inputs.directory;
    if (*sandboxed) {
        directory = unique_temp_path(m);
        if (!directory) return nullptr;
    }
    // Each of these paths reaches Tubrix; refuse them before a sandbox is made.
    if (!m.check_host_argument(filename, "filename") ||
        (inputs.input_file && !m.check_host_text(inputs.input_file.ptr(), "solver input file")) ||
        (inputs.thermal_file &&
         !m.check_host_text(inputs.thermal_file.ptr(), "thermal file found next to the model")) ||
        !m.check_host_text(directory.ptr(), "solve directory")) {
        return nullptr;
    }
    Truth directory_exists = m.path_exists(directory.ptr());
    if (!directory_exists) return nullptr;
    if (!*directory_exists) {
        if (!m.os(Name::makedirs, directory)) return nullptr;
        kelmFilename = copy_into_sandbox(m, directory.ptr(), inputs);
        if (!kelmFilename) {
            remove_failed_sandbox(m, directory.ptr());
            return nullptr;
        }
        Ref model = shown(m, filename);
        if (!model || !m.set_global(Name::_tempDirectory_, directory.ptr()) ||
            !remember_sandbox(m, directory.ptr(), inputs.model.ptr()) ||
            !m.log(Logger::solving, 10, "made the sandbox %R for %U", directory.ptr(), model.ptr())) {
            return nullptr;
        }
    }

    Ref kelm = note_load_failure(m, Py_None) ? m.call_global(Name::loadKelm, kelmFilename) : Ref();
    Truth invalid = kelm ? equals(kelm.ptr(), Py_None) : std::nullopt;
    if (!invalid) return nullptr;
    if (*invalid) {
        Ref failures = print_line(m, "Invalid kelm") ? failures_module(m) : Ref();
        Ref error = failures ? m.attr(failures.ptr(), Name::load_error) : Ref();
        Ref reason = error ? steal(PyUnicode_FromString("the model file could not be loaded")) : Ref();
        return reason && keep_failure(m, reason.ptr(), solvername, kelmFilename.ptr(), Py_None, error.ptr(), Py_None)
                   ? give(none())
                   : nullptr;
    }
    if (!m.load_dll(Name::Valtren_Tubrix_Core_dll)) return nullptr;
    Ref PipingCode, StructureCode;
    if (!m.import_from(Name::Valtren_Tubrix_Core, Name::PipingCode, PipingCode, Name::StructureCode, StructureCode)) {
        return nullptr;
    }
    Truth piping = has_code(m, kelm.ptr(), PipingCode.ptr());
    if (!piping) return nullptr;
    if (*piping) {
        if (!warn_of_a_shared_input_file(m, filename, solvername, inputs) ||
            !m.call_global(Name::solvePipingModel, kelm, kelmFilename, solvername, directory)) {
            return nullptr;
        }
        return give(m.global(Name::_Solution_));
    }
    Truth structure = has_code(m, kelm.ptr(), StructureCode.ptr());
    if (!structure) return nullptr;
    if (*structure) {
        if (!m.call_global(Name::solveStructureModel, kelm, kelmFilename, directory)) return nullptr;
        return give(m.global(Name::_Solution_));
    }
    return solve_failed(m, solvername, kelmFilename.ptr(), nullptr,
                        "the model is neither a piping nor a structure model")
               ? give(none())
               : nullptr;
}

VALTREN_FUNCTION(disposeSolution, "Close the solution file and free the memory.") {
    SolveLock solves_apart(m);
    if (!solves_apart.acquired()) return nullptr;
    Ref solution = m.global(Name::_Solution_);
    Truth present = solution ? not_equals(solution.ptr(), Py_None) : std::nullopt;
    if (!present) return nullptr;
    if (*present) {
        if (!m.method(solution.ptr(), Name::Dispose) || !m.set_global(Name::_Solution_, Py_None)) return nullptr;
    }
    bool deleted = false;
    Ref failure;
    bool handled = m.swallow_exceptions(
        [&] {
            Ref tempDirectory = m.global(Name::_tempDirectory_);
            Truth named = truthy(tempDirectory);
            if (!named) return false;
            if (!*named) return true;
            Truth directory = truthy(m.os_path(Name::isdir, tempDirectory));
            if (!directory) return false;
            if (!*directory) return true;
            Ref shutil = m.global(Name::shutil);
            return shutil && m.method(shutil.ptr(), Name::rmtree, tempDirectory) &&
                   m.log(Logger::solving, 10, "removed the sandbox %R", tempDirectory.ptr());
        },
        &deleted, &failure);
    if (!handled) return nullptr;
    if (!deleted) {
        Ref message = steal(PyUnicode_FromString("Impossible to delete temp directory :"));
        if (!message || !m.print(message, failure) ||
            !m.log(Logger::solving, 30, "could not remove the sandbox: %S", failure.ptr())) {
            return nullptr;
        }
    }
    return give(none());
}

VALTREN_FUNCTION(solvePipingModel,
                 "Solve a piping kelm with use of a solver.\n"
                 "solvername can be 'Roruz' or 'Durvan'.\n"
                 "The path of the selected solver must exist in Tubrix's settings.\n"
                 "Return a Solution object.",
                 kelm, kelmFilename, solvername, directory) {
    if (!m.guard(Name::_validTubrix_)) return nullptr;
    SolveLock solves_apart(m);
    if (!solves_apart.acquired()) return nullptr;
    if (!check_model(m, kelm, Name::PipingCode, "The kelm is not a piping model.")) return nullptr;
    if (!m.set_global(Name::_Solution_, Py_None)) return nullptr;
    Truth roruz = equals(solvername, m.name(Name::Roruz));
    if (!roruz) return nullptr;
    if (*roruz) {
        Truth unset = solver_path_unset(m, Name::_Roruz_, kelmFilename);
        if (!unset) return nullptr;
        if (*unset) return give(none());
        if (!check_run_paths(m, kelmFilename, directory, Name::_Roruz_) || !load_roruz_assemblies(m)) return nullptr;
        return run_worker(m, Name::_RoruzSolve, kelm, kelmFilename, directory, DaemonStyle::attribute);
    }
    Truth durvan = equals(solvername, m.name(Name::Durvan));
    if (!durvan) return nullptr;
    if (*durvan) {
        Truth unset = solver_path_unset(m, Name::_Durvan_, kelmFilename);
        if (!unset) return nullptr;
        if (*unset) return give(none());
        if (!check_run_paths(m, kelmFilename, directory, Name::_Durvan_) || !m.load_dll(Name::Valtren_SDK_dll) ||
            !m.load_dll(Name::Valtren_Durvan_Core_dll)) {
            return nullptr;
        }
        return run_worker(m, Name::_DurvanSolve, kelm, kelmFilename, directory, DaemonStyle::attribute);
    }
    if (!print_line(m, "Invalid solver name. use 'Roruz' or 'Durvan'.")) return nullptr;
    Ref name = shown(m, solvername);
    return name && solve_failed(m, solvername, kelmFilename, nullptr, "unknown solver name %U: use 'Roruz' or 'Durvan'",
                                name.ptr())
               ? give(none())
               : nullptr;
}

VALTREN_FUNCTION(solveStructureModel,
                 "Solve a structure kelm with use of a Roruz solver.\n"
                 "The path of Roruz solver must exist in Tubrix's settings.\n"
                 "Return a Solution object.",
                 kelm, kelmFilename, directory) {
    if (!m.guard(Name::_validFramrix_)) return nullptr;
    SolveLock solves_apart(m);
    if (!solves_apart.acquired()) return nullptr;
    if (!check_model(m, kelm, Name::StructureCode, "The kelm is not a structure model.")) return nullptr;
    if (!m.set_global(Name::_Solution_, Py_None)) return nullptr;
    Truth unset = solver_path_unset(m, Name::_Roruz_, kelmFilename);
    if (!unset) return nullptr;
    if (*unset) return give(none());
    if (!check_run_paths(m, kelmFilename, directory, Name::_Roruz_) || !load_roruz_assemblies(m)) return nullptr;
    return run_worker(m, Name::_RoruzSolve, kelm, kelmFilename, directory, DaemonStyle::setDaemon);
}

VALTREN_FUNCTION(_DurvanSolve,
                 "Private method.\n"
                 "Solve a kelm with Durvan solver in directory.\n"
                 "Global _Durvan_ path exists.\n"
                 "Fill the global variable _Solution_ ",
                 kelm, kelmFilename, directory) {
    if (!m.set_global(Name::_Solution_, Py_None)) return nullptr;
    bool done = in_com_apartment(m, [&] {
        Ref studyname = m.stem(kelmFilename);
        Ref frefile = studyname ? solver_input_file(m, directory, studyname.ptr()) : Ref();
        Truth exists = frefile ? m.path_exists(frefile.ptr()) : std::nullopt;
        if (!exists) return false;
        if (!*exists && !m.call_global(Name::writeFreFile, kelm, kelmFilename)) return false;
        Ref thffile = m.call_global(Name::find_first_file, directory, m.name(Name::dot_thf));
        Ref solverPath = thffile ? m.global(Name::_Durvan_) : Ref();
        if (!solverPath || !m.check_host_text(solverPath.ptr(), "Durvan path (_Durvan_)") ||
            !m.check_host_text(frefile.ptr(), "solver input file") ||
            !m.check_host_text(thffile.ptr(), "thermal file")) {
            return false;
        }
        Ref DurvanSolver = m.import_from(Name::Valtren_Durvan_Core, Name::DurvanSolver);
        Ref Solution = DurvanSolver ? m.import_from(Name::Valtren_Tubrix_Core, Name::Solution) : Ref();
        Ref solver = Solution ? m.invoke(DurvanSolver.ptr(), solverPath, kelm, frefile, thffile) : Ref();
        if (!solver || !m.set_attr(solver.ptr(), Name::IgnoreWarnings, Py_True)) return false;
        Ref status = m.method(solver.ptr(), Name::Run);
        Ref zero = status ? steal(PyLong_FromLong(0)) : Ref();
        Truth succeeded = zero ? equals(status.ptr(), zero.ptr()) : std::nullopt;
        Ref model = succeeded ? shown(m, kelmFilename) : Ref();
        if (!model || !m.log(Logger::solving, 10, "Durvan run of %U: status %R", model.ptr(), status.ptr())) {
            return false;
        }
        if (*succeeded) {
            Ref analysis = m.method(solver.ptr(), Name::GetAnalysisModel);
            Truth analysed = analysis ? not_equals(analysis.ptr(), Py_None) : std::nullopt;
            if (!analysed) return false;
            if (*analysed) {
                Ref solution = m.invoke(Solution.ptr(), Py_None, solver);
                return solution && m.set_global(Name::_Solution_, solution.ptr()) && solve_succeeded(m);
            }
            // Nothing wraps a solver without an analysis model: release it here.
            if (!solve_failed(m, m.name(Name::Durvan), kelmFilename, status.ptr(),
                              "the Durvan run gave no analysis model")) {
                return false;
            }
        } else if (!solve_failed(m, m.name(Name::Durvan), kelmFilename, status.ptr(),
                                 "the Durvan run returned status %S", status.ptr())) {
            return false;
        }
        return static_cast<bool>(m.method(solver.ptr(), Name::Dispose));
    });
    if (done) return give(none());
    solve_raised(m, m.name(Name::Durvan), kelmFilename);
    return nullptr;
}

VALTREN_FUNCTION(_RoruzSolve,
                 "Private method.\n"
                 "Solve a kelm with Roruz solver in directory.\n"
                 "Global _Roruz_ path exists.\n"
                 "Fill the global variable _Solution_ ",
                 kelm, kelmFilename, directory) {
    if (!m.set_global(Name::_Solution_, Py_None)) return nullptr;
    bool done = in_com_apartment(m, [&] {
        Ref thffile = m.call_global(Name::find_first_file, directory, m.name(Name::dot_thf));
        Ref solverPath = thffile ? m.global(Name::_Roruz_) : Ref();
        Ref modelPath = solverPath ? m.host_path(kelmFilename, "kelmFilename") : Ref();
        if (!modelPath || !m.check_host_text(solverPath.ptr(), "Roruz path (_Roruz_)") ||
            !m.check_host_text(thffile.ptr(), "thermal file")) {
            return false;
        }
        Ref clr = m.global(Name::clr);
        if (!clr || !m.method(clr.ptr(), Name::AddReference, m.name(Name::mscorlib)) || !use_module_culture(m)) {
            return false;
        }
        Ref RoruzSolver = m.import_from(Name::Valtren_Roruz_Core, Name::RoruzSolver);
        Ref Solution = RoruzSolver ? m.import_from(Name::Valtren_Tubrix_Core, Name::Solution) : Ref();
        Ref solver = Solution ? m.invoke(RoruzSolver.ptr(), solverPath, kelm, modelPath, thffile, false) : Ref();
        if (!solver || !m.set_attr(solver.ptr(), Name::IgnoreWarnings, Py_True)) return false;
        Ref built = m.method(solver.ptr(), Name::BuildAnalysisModel, false);
        Ref zero = built ? steal(PyLong_FromLong(0)) : Ref();
        Truth failed = zero ? compare(built.ptr(), zero.ptr(), Py_LT) : std::nullopt;
        if (!failed) return false;
        if (*failed) {
            if (!solve_failed(m, m.name(Name::Roruz), kelmFilename, built.ptr(),
                              "building the Roruz analysis model returned %S", built.ptr())) {
                return false;
            }
        } else {
            Ref status = m.method(solver.ptr(), Name::Run);
            Truth succeeded = status ? equals(status.ptr(), zero.ptr()) : std::nullopt;
            Ref model = succeeded ? shown(m, kelmFilename) : Ref();
            if (!model || !m.log(Logger::solving, 10, "Roruz run of %U: status %R", model.ptr(), status.ptr())) {
                return false;
            }
            if (*succeeded) {
                Ref solution = m.invoke(Solution.ptr(), Py_None, solver);
                return solution && m.set_global(Name::_Solution_, solution.ptr()) && solve_succeeded(m);
            }
            if (!solve_failed(m, m.name(Name::Roruz), kelmFilename, status.ptr(), "the Roruz run returned status %S",
                              status.ptr())) {
                return false;
            }
        }
        return static_cast<bool>(m.method(solver.ptr(), Name::Dispose));
    });
    if (done) return give(none());
    solve_raised(m, m.name(Name::Roruz), kelmFilename);
    return nullptr;
}

VALTREN_FUNCTION(_solve_inputs,
                 "Private method.\n"
                 "The files that solve(filename, solvername, True) copies into its sandbox, in copy order:\n"
                 "the model file, its solver input file if one exists, the first thermal file of its folder if any.\n"
                 "An empty tuple when the model file does not exist.",
                 filename) {
    Truth exists = m.path_exists(filename);
    if (!exists) return nullptr;
    if (!*exists) return PyTuple_New(0);
    SandboxInputs inputs;
    if (!locate_sandbox_inputs(m, filename, inputs)) return nullptr;
    return give(copy_order(inputs));
}

// The functions this unit defines, in the module's order; the private helper in a table of
// its own, as the module defines it after all the public ones.
extern constinit const FunctionTable solving_functions =
    function_table<&solve_function, &disposeSolution_function, &solvePipingModel_function,
                   &solveStructureModel_function, &_DurvanSolve_function, &_RoruzSolve_function>;
extern constinit const FunctionTable solving_helpers = function_table<&_solve_inputs_function>;

}  // namespace valtren
