// The call context: what one call of a module function sees and the helpers its body is
// written with.
#pragma once

#include "names.hpp"
#include "ref.hpp"

#include <cstddef>
#include <cstdint>

namespace valtren {

struct ModuleState;
struct Function;

// What one call of a module function sees: the module's state and globals, read and
// written at the moment of use (so callers may rebind them between calls), and helpers
// with Python's semantics that report errors by return value.
class Call {
public:
    // Made by the frame, which alone sees the module's state (module_state.hpp).
    inline Call(ModuleState& state, const Function& function);

    const char* function_name() const;
    PyObject* name(Name id) const { return names_[static_cast<int>(id)]; }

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
        if (!callable) return failed;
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
        if (!path) return failed;
        return method(path.ptr(), function, args...);
    }
    Ref os_path_module() const;
    template <class... Args>
    Ref os(Name function, const Args&... args) const {
        Ref module = global(Name::os);
        if (!module) return failed;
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

    // What the solves share through the module, and nothing else of its state.
    PyObject* solve_lock() const;     // the lock that keeps solves apart (borrowed; see SolveLock)
    PyObject* solve_workers() const;  // the set of solver threads running now (borrowed)
    // How many solve failures were recorded so far: a run compares it before and after.
    std::uint64_t failures_recorded() const;
    void count_recorded_failure() const;

private:
    friend class SolveLock;  // reads the thread that is calling
    static PyObject* handle(PyObject* object) { return object; }
    static PyObject* handle(const Ref& object) { return object.ptr(); }
    static PyObject* handle(bool value) { return value ? Py_True : Py_False; }
    static Truth truth(const Ref& value);

    ModuleState& state_;
    PyObject* const* names_;  // the state's interned names, read on every call
    const Function& function_;
};

// Runs `body` with the call context of the module that sys.modules holds now, as a call of
// `function`: for a hook that the interpreter runs outside any module function (at exit).
// None when that module is gone or torn down, else what `body` returns.
PyObject* call_in_loaded_module(const Function& function, PyObject* (*body)(const Call& m));

}  // namespace valtren
