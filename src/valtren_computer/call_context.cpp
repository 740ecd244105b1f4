// The call context that function bodies are written with, and its Python-semantics helpers.
#include "call.hpp"
#include "function.hpp"
#include "module_state.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "shared_steps.hpp"
#include "solve_lock.hpp"

#include <cstdarg>
#include <string>

namespace valtren {

namespace {

// Both guard overloads raise this same message, whether `_validSetup_` or the edition flag is the
// falsy one.
constexpr const char* kSetupErrorMessage =
    "Invalid setup! Please call 'import valtren_computer as cc' and set up with Tubrix "
    "installation directory.";

}  // namespace

// ---- Python semantics ------------------------------------------------------------------------

Truth truthy(PyObject* value) {
    // PyObject_IsTrue returns -1 with an error set (a __bool__ or __len__ that raised), 0 or 1;
    // only -1 becomes a failure.
    int result = PyObject_IsTrue(value);
    if (result < 0) return failed;
    return result == 1;
}

Truth compare(PyObject* left, PyObject* right, int operation) {
    Ref result = steal(PyObject_RichCompare(left, right, operation));
    if (!result) return failed;
    // A rich comparison usually returns the True or False singletons, which skip the truth call;
    // any other result object, such as an element-wise array, is judged by its own truth, which
    // may itself fail.
    if (result.ptr() == Py_True) return true;
    if (result.ptr() == Py_False) return false;
    return truthy(result.ptr());
}

Truth contains(PyObject* container, PyObject* item) {
    // PySequence_Contains runs the `in` operator (__contains__, else iteration), so -1 means the
    // container raised.
    int result = PySequence_Contains(container, item);
    if (result < 0) return failed;
    return result == 1;
}

Ref text(PyObject* value) {
    // An exact str is handed back borrowed; anything else, str subclasses included, goes through
    // format(value) with an empty spec, so 3 gives "3".
    if (PyUnicode_CheckExact(value)) return borrow(value);
    return steal(PyObject_Format(value, nullptr));
}

Ref concat(PyObject* left, PyObject* right) {
    // A null operand is read as an earlier step that already failed with its error set, so calls
    // can be chained without checking each one; nothing new is raised here.
    if (!left || !right) return failed;
    return steal(PyNumber_Add(left, right));
}

Ref concat(PyObject* first, PyObject* second, PyObject* third) {
    Ref head = concat(first, second);
    if (!head) return failed;
    return concat(head.ptr(), third);
}

Ref format(const char* pattern, ...) {
    va_list arguments;
    va_start(arguments, pattern);
    PyObject* result = PyUnicode_FromFormatV(pattern, arguments);
    va_end(arguments);
    return steal(result);
}

// PyTuple_SET_ITEM steals its reference, so each item gets its own new reference; every item must
// be non-null.
Ref tuple(std::initializer_list<PyObject*> items) {
    Ref result = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    if (!result) return failed;
    Py_ssize_t i = 0;
    for (PyObject* item : items) PyTuple_SET_ITEM(result.ptr(), i++, Py_NewRef(item));
    return result;
}

Ref item(PyObject* container, PyObject* key) {
    return steal(PyObject_GetItem(container, key));
}

Ref item_at(PyObject* container, Py_ssize_t index) {
    // The index becomes a Python int and goes through GetItem, so negative indexes count from the
    // end as in Python: -1 is the last item.
    Ref key = steal(PyLong_FromSsize_t(index));
    if (!key) return failed;
    return item(container, key.ptr());
}

// ---- The call context --------------------------------------------------------------------------

const char* Call::function_name() const {
    return function_.name;
}

Ref Call::global(Name id) const {
    const int i = static_cast<int>(id);
    // A cache hit requires the entry's generation to match the state's current one; otherwise the
    // name is looked up in globals, then built-ins, and a miss in both raises the same NameError a
    // function body would.
    if (state_.cached_generation[i] == state_.generation) return borrow(state_.cached_globals[i]);
    PyObject* key = name(id);
    PyObject* value = nullptr;
    if (PyDict_GetItemRef(state_.globals, key, &value) < 0) return failed;
    if (!value && PyDict_GetItemRef(state_.builtins, key, &value) < 0) return failed;
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
        return failed;
    }
    // Borrowed: both dicts are watched, and a change to this name drops the entry before
    // the dict lets go of the value.
    if (state_.watcher >= 0) {
        // The entry is cached only while a dict watcher is registered, since the watcher is what
        // keeps the borrowed pointer from going stale.
        state_.cached_globals[i] = value;
        state_.cached_generation[i] = state_.generation;
    }
    return steal(value);
}

bool Call::set_global(Name id, PyObject* value) const {
    // Only the module globals are written; a built-in of the same name is shadowed, not replaced.
    return PyDict_SetItem(state_.globals, name(id), value) == 0;
}

Truth Call::truth(const Ref& value) {
    if (!value) return failed;
    if (value.ptr() == Py_True) return true;
    if (value.ptr() == Py_False) return false;
    return truthy(value.ptr());
}

Ref Call::invoke_with_keywords(PyObject* callable, PyObject* const* args, std::size_t count, PyObject* keywords) const {
    // `count` includes the keyword values, which come last: for count 3 and keywords ('sep',) the
    // call gets 2 positional arguments. No ARGUMENTS_OFFSET flag is passed, so the callee may not
    // write to args[-1].
    const std::size_t positional = count - static_cast<std::size_t>(PyTuple_GET_SIZE(keywords));
    return steal(PyObject_Vectorcall(callable, args, positional, keywords));
}

Ref Call::os_path_module() const {
    Ref module = global(Name::os);
    if (!module) return failed;
    return attr(module.ptr(), Name::path);
}

Ref Call::stem(PyObject* path) const {
    // For "/a/b/report.tar.gz", basename gives "report.tar.gz", splitext gives ("report.tar",
    // ".gz"), and item 0 is "report.tar".
    Ref base = os_path(Name::basename, path);
    if (!base) return failed;
    Ref parts = os_path(Name::splitext, base);
    if (!parts) return failed;
    return item_at(parts.ptr(), 0);
}

bool Call::guard() const {
    // `_validSetup_` is read on every call, so a setup that rebinds it later takes effect
    // immediately; a missing name fails with NameError rather than the setup message.
    Ref valid = global(Name::_validSetup_);
    if (!valid) return failed;
    Truth setup = truth(valid);
    if (!setup) return failed;
    if (!*setup) return raise(Name::EnvironmentError, kSetupErrorMessage);
    return true;
}

bool Call::guard(Name edition_flag) const {
    // The general setup check runs first, so an unconfigured module reports that before the
    // edition flag is even looked up.
    if (!guard()) return failed;
    Truth edition = truth(global(edition_flag));
    if (!edition) return failed;
    if (!*edition) return raise(Name::EnvironmentError, kSetupErrorMessage);
    return true;
}

namespace {

// The module that `from <namespace_> import ...` imports, through the import system (and so
// the .NET bridge), with the module's globals as the importing context.
Ref import_module(PyObject* namespace_, PyObject* globals, PyObject* fromlist) {
    // Level 0 makes the import absolute. A non-empty fromlist makes the call return the named
    // module itself rather than its top-level package, just as `from a.b import c` needs.
    return steal(PyImport_ImportModuleLevelObject(namespace_, globals, nullptr, fromlist, 0));
}

// What the from-import statement does for one name: the attribute, or the ImportError it
// reports for a name the module lacks.
Ref imported(const Call& m, PyObject* module, Name namespace_, Name type) {
    PyObject* value = nullptr;
    // PyObject_GetOptionalAttr returns 0 with a null value for a plain missing attribute, so only
    // a real lookup error fails here; a missing name gets the ImportError that the from-import
    // statement would raise.
    if (PyObject_GetOptionalAttr(module, m.name(type), &value) < 0) return failed;
    if (!value) {
        Ref message = format("cannot import name '%U' from '%U'", m.name(type), m.name(namespace_));
        if (!message) return failed;
        PyErr_SetImportError(message.ptr(), m.name(namespace_), nullptr);
        return failed;
    }
    return steal(value);
}

}  // namespace

Ref Call::import_from(Name namespace_, Name type) const {
    Ref fromlist = tuple({name(type)});
    if (!fromlist) return failed;
    Ref module = import_module(name(namespace_), state_.globals, fromlist.ptr());
    if (!module) return failed;
    return imported(*this, module.ptr(), namespace_, type);
}

bool Call::import_from(Name namespace_, Name first, Ref& first_type, Name second, Ref& second_type) const {
    // Both names share one fromlist and one import. If the first name is missing, second_type is
    // left untouched.
    Ref fromlist = tuple({name(first), name(second)});
    if (!fromlist) return failed;
    Ref module = import_module(name(namespace_), state_.globals, fromlist.ptr());
    if (!module) return failed;
    first_type = imported(*this, module.ptr(), namespace_, first);
    if (!first_type) return failed;
    second_type = imported(*this, module.ptr(), namespace_, second);
    return static_cast<bool>(second_type);
}

Failed Call::raise(Name exception_class, PyObject* message) const {
    Ref type = global(exception_class);
    if (!type) return failed;
    // As in `raise Cls(message)`, the class is called with the message. A result that is not an
    // exception instance gets Python's own TypeError instead. The result is always a failure, so a
    // caller can write `return m.raise(...)`.
    Ref error = invoke(type.ptr(), message);
    if (!error) return failed;
    if (PyExceptionInstance_Check(error.ptr())) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    } else {
        PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    }
    return failed;
}

Failed Call::raise(Name exception_class, const char* message) const {
    Ref text = steal(PyUnicode_FromString(message));
    if (!text) return failed;
    return raise(exception_class, text.ptr());
}

bool Call::swallow_current_exception(Ref* caught) const {
    // `except Exception:` - the class is the global name, resolved when the error is met.
    PyObject* error = PyErr_GetRaisedException();
    // The exception is taken out of the error indicator before `Exception` is looked up, so the
    // lookup runs with no error pending. If that lookup fails, its error is the one reported and
    // the original is released.
    Ref pending = steal(error);
    Ref handled = global(Name::Exception);
    if (!handled) return failed;
    if (PyErr_GivenExceptionMatches(error, handled.ptr())) {
        if (caught) *caught = std::move(pending);
        return true;
    }
    // Puts back the same exception object, traceback included, for an error that is not an
    // `Exception` (KeyboardInterrupt, SystemExit).
    PyErr_SetRaisedException(pending.release().ptr());
    return failed;
}

namespace {

// Index of the first surrogate code point of `text`, or -1.
Py_ssize_t first_surrogate(PyObject* text) {
    // Latin-1 strings cannot hold one, and most strings are ASCII or Latin-1.
    const int kind = PyUnicode_KIND(text);
    // A 1-byte string holds code points only up to 0xFF, far below the surrogate range, so it is
    // skipped without a scan.
    if (kind == PyUnicode_1BYTE_KIND) return -1;
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return i;
    }
    return -1;
}

}  // namespace

bool Call::check_host_text(PyObject* value, const char* what) const {
    // Only str values are checked; bytes and other objects pass unchanged.
    if (!PyUnicode_Check(value)) return true;
    Py_ssize_t position = first_surrogate(value);
    if (position < 0) return true;
    Ref reason =
        format("surrogates not allowed in %s() %s: Tubrix takes only valid Unicode text", function_.name, what);
    if (!reason) return failed;
    // The error covers exactly the one offending code point (start at `position`, end one past it)
    // and names utf-16 as the failing codec, with the function name and `what` in its reason.
    Ref error = steal(PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnnO", "utf-16", value, position, position + 1,
                                            reason.ptr()));
    if (!error) return failed;
    PyErr_SetObject(PyExc_UnicodeEncodeError, error.ptr());
    return failed;
}

Ref Call::host_path(PyObject* value, const char* parameter) const {
    Ref path = borrow(value);
    // str and bytes are kept as they are. Other objects are converted only when their type defines
    // __fspath__, matching how os.fspath looks the method up.
    if (!PyUnicode_Check(value) && !PyBytes_Check(value) &&
        PyObject_HasAttrWithError(reinterpret_cast<PyObject*>(Py_TYPE(value)), name(Name::dunder_fspath)) == 1) {
        path = steal(PyOS_FSPath(value));
    }
    // PyErr_Occurred also catches the attribute check returning -1, which returns without setting
    // `path` to null.
    if (PyErr_Occurred() || !path) return failed;
    if (!check_host_argument(path.ptr(), parameter)) return failed;
    return path;
}

bool Call::log(Logger logger, int level, const char* pattern, ...) const {
    PyObject* target = state_.loggers[static_cast<int>(logger)];
    // A subsystem whose logger slot is empty logs nothing and still succeeds.
    if (!target) return true;
    Ref number = steal(PyLong_FromLong(level));
    if (!number) return failed;
    // isEnabledFor is asked first, so a disabled level never formats its variadic arguments into a
    // string.
    Truth enabled = truthy(method(target, Name::isEnabledFor, number));
    if (!enabled) return failed;
    if (!*enabled) return true;
    va_list arguments;
    va_start(arguments, pattern);
    Ref message = steal(PyUnicode_FromFormatV(pattern, arguments));
    va_end(arguments);
    if (!message) return failed;
    return static_cast<bool>(method(target, Name::log, number, message));
}

bool Call::check_host_argument(PyObject* value, const char* parameter) const {
    // For parameter "path", errors read "... argument 'path'".
    std::string what = std::string("argument '") + parameter + "'";
    return check_host_text(value, what.c_str());
}

// ---- What the solves share -----------------------------------------------------------------------

PyObject* Call::solve_lock() const {
    return state_.solve_lock;
}

PyObject* Call::solve_workers() const {
    return state_.solve_workers;
}

std::uint64_t Call::failures_recorded() const {
    return state_.failures_recorded;
}

void Call::count_recorded_failure() const {
    // The counter only grows, so a run detects a new failure by comparing the value it read before
    // with the value after.
    ++state_.failures_recorded;
}

// ---- The solve lock ----------------------------------------------------------------------------

namespace {

// A run whose caller stopped waiting: waits for it, up to `timeout` seconds (nullptr: without
// limit). False with an error set; `ended` tells whether the run is over.
bool wait_for_run(const Call& m, PyObject* run, PyObject* timeout, bool& ended) {
    // 20 is logging.INFO.
    if (!m.log(Logger::solving, 20, "%s() waits for the run that an interrupted solve left running",
               m.function_name())) {
        return failed;
    }
    // Whether or not a timeout was given, `ended` is decided by the is_alive check afterwards, not
    // by the join's return.
    Ref joined = timeout ? m.method(run, Name::join_thread, timeout) : m.method(run, Name::join_thread);
    if (!joined) return failed;
    Truth running = truthy(m.method(run, Name::is_alive));
    if (!running) return failed;
    ended = !*running;
    return true;
}

}  // namespace

bool finish_abandoned_runs(const Call& m, PyObject* timeout) {
    // Only runs whose caller stopped waiting (an interrupted join) are left in the set while
    // nobody holds the lock: a run owns the lock until it ends, so this holder waits for it.
    Ref runs = steal(PySequence_List(m.solve_workers()));
    // The set is copied to a list because discarding from a set while iterating over it raises;
    // the list holds its own references to the runs.
    if (!runs) return failed;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(runs.ptr()); ++i) {
        PyObject* run = PyList_GET_ITEM(runs.ptr(), i);
        Truth running = truthy(m.method(run, Name::is_alive));
        if (!running) return failed;
        bool ended = !*running;
        if (!ended && !wait_for_run(m, run, timeout, ended)) return failed;
        // The run stays in the set, so a later holder of the lock waits for it again.
        if (!ended) continue;  // only with a time-out: the run stays the lock's owner
        if (PySet_Discard(m.solve_workers(), run) < 0) return failed;
    }
    return true;
}

SolveLock::SolveLock(const Call& m) : lock_(m.solve_lock()) {
    Ref current = steal(PyObject_CallNoArgs(m.state_.current_thread));
    if (!current) return;
    // The run on this thread belongs to a solve that holds the lock while it waits for this
    // thread, so acquiring here would never return; the call is refused instead.
    int on_worker = PySet_Contains(m.solve_workers(), current.ptr());
    if (on_worker < 0) return;
    if (on_worker) {
        PyErr_Format(PyExc_RuntimeError,
                     "%s() cannot run on a solver's worker thread while the solve that started it waits for "
                     "it; call it after that solve has returned",
                     m.function_name());
        return;
    }
    // Any error from the acquire call stays set, and acquired_ then records false, so the
    // destructor does not release.
    Ref acquired = m.method(lock_, Name::acquire);
    acquired_ = static_cast<bool>(acquired);
    // If clearing the abandoned runs fails, the lock is given back at once, with that error still
    // pending for the caller.
    if (acquired_ && !finish_abandoned_runs(m, nullptr)) {
        release();
        acquired_ = false;
    }
}

void SolveLock::release() {
    // Runs while an error may be pending: keep it, and report a failed release aside.
    ErrorInFlight pending;
    // A failed release cannot be returned from here or from the destructor, so it is written as
    // unraisable, and the error already in flight is kept.
    Ref released = steal(PyObject_CallMethod(lock_, "release", nullptr));
    if (!released) PyErr_WriteUnraisable(lock_);
}

SolveLock::~SolveLock() {
    if (acquired_) release();
}

// ---- Shared by models and solving ----------------------------------------------------------------

Ref solver_input_file(const Call& m, PyObject* directory, PyObject* studyname) {
    // The study's own file in `directory` is preferred; only when it is absent is the conception
    // file name returned, and that fallback is not checked for existence.
    Ref name = concat(studyname, m.name(Name::dot_fre));
    if (!name) return failed;
    Ref frefile = m.os_path(Name::join, directory, name);
    if (!frefile) return failed;
    Truth exists = m.path_exists(frefile.ptr());
    if (!exists) return failed;
    if (*exists) return frefile;
    return m.os_path(Name::join, directory, m.name(Name::conception_fre));
}

}  // namespace valtren
