// The module's function type: argument binding, the recursion check, the C boundary, introspection.
#include "call.hpp"
#include "function.hpp"
#include "module_state.hpp"
#include "ref.hpp"

#include <algorithm>
#include <exception>
#include <new>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace valtren {

namespace {

// Built-in functions cannot carry both the exact documentation strings (signature line
// included) and an introspectable signature, so the module's functions are instances of
// a small callable type of their own that offers both.
struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const Function* function;
    PyObject* module;  // strong: its state is what every call works with
};

const Function& function_of(PyObject* self) {
    return *reinterpret_cast<FunctionObject*>(self)->function;
}

// ---- Argument binding --------------------------------------------------------------------------

bool raise_argument_count(const Function& function, Py_ssize_t given) {
    Py_ssize_t expected = static_cast<Py_ssize_t>(function.arity);
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function.name,
                 "exactly", expected, expected == 1 ? "" : "s", given);
    return failed;
}

// How CPython words refusals for a function that takes no arguments.
bool raise_no_arguments(const Function& function, const char* what, Py_ssize_t given) {
    if (given < 0) {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes no %s", kModuleName, function.name, what);
    } else {
        PyErr_Format(PyExc_TypeError, "%s.%s() takes no %s (%zd given)", kModuleName, function.name, what, given);
    }
    return failed;
}

bool keyword_is(PyObject* keyword, const char* parameter) {
    return PyUnicode_Check(keyword) && PyUnicode_CompareWithASCIIString(keyword, parameter) == 0;
}

// Binds positional and keyword arguments to the function's parameters, all of them
// required, into `bound` (borrowed). Missing parameters are reported before stray keywords,
// as the module has always done. Returns false with a TypeError set.
bool bind_arguments(const Function& function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** bound) {
    const Py_ssize_t expected = static_cast<Py_ssize_t>(function.arity);
    const Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    if (expected == 0) {
        if (nkeywords > 0) return raise_no_arguments(function, "keyword arguments", -1);
        if (nargs > 0) return raise_no_arguments(function, "arguments", nargs);
        return true;
    }
    if (nargs > expected) return raise_argument_count(function, nargs);
    std::copy(args, args + nargs, bound);
    if (nkeywords == 0) return nargs == expected || raise_argument_count(function, nargs);
    Py_ssize_t unused_keywords = nkeywords;
    for (Py_ssize_t i = nargs; i < expected; ++i) {
        Py_ssize_t found = -1;
        for (Py_ssize_t k = 0; k < nkeywords && found < 0; ++k) {
            if (keyword_is(PyTuple_GET_ITEM(kwnames, k), function.parameters[i])) found = k;
        }
        if (found < 0) return raise_argument_count(function, i);
        bound[i] = args[nargs + found];
        --unused_keywords;
    }
    if (unused_keywords == 0) return true;
    for (Py_ssize_t k = 0; k < nkeywords; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        bool bound_by_keyword = false;
        bool bound_by_position = false;
        for (Py_ssize_t i = 0; i < expected; ++i) {
            if (!keyword_is(keyword, function.parameters[i])) continue;
            (i < nargs ? bound_by_position : bound_by_keyword) = true;
        }
        if (bound_by_keyword) continue;
        PyErr_Format(PyExc_TypeError,
                     bound_by_position ? "%s() got multiple values for keyword argument '%U'"
                                       : "%s() got an unexpected keyword argument '%U'",
                     function.name, keyword);
        return failed;
    }
    return true;
}

// ---- Recursion -----------------------------------------------------------------------------------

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
    int status = pthread_attr_getstack(&attributes, &address, &size);
    pthread_attr_destroy(&attributes);
    if (status != 0) return {0, 0};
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
        return Limit{low, std::min<std::uintptr_t>(std::uintptr_t{256} * 1024, (high - low) / 4)};
    }();
    if (limit.low_end == 0) return true;
    char here = 0;
    const auto position = reinterpret_cast<std::uintptr_t>(&here);
    return position > limit.low_end && position - limit.low_end > limit.margin;
}

// ---- The C boundary ------------------------------------------------------------------------------

// Errors travel by return value; a C++ exception reaching here (a bug, or memory running
// out inside the object layer) still must not cross into the interpreter.
PyObject* invoke_guarded(const Function& function, const Call& call, PyObject* const* arguments) {
    try {
        return function.invoke(call, arguments);
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_SystemError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception in valtren_core");
    }
    return failed;
}

PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* object = reinterpret_cast<FunctionObject*>(self);
    const Function& function = *object->function;
    auto* state = static_cast<ModuleState*>(PyModule_GetState(object->module));
    if (!state || !state->globals) {
        PyErr_Format(PyExc_RuntimeError, "%s(): its module has been torn down", function.name);
        return failed;
    }
    PyObject* bound[kMaxArity];
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* const* arguments = args;
    if (kwnames || nargs != static_cast<Py_ssize_t>(function.arity)) {
        if (!bind_arguments(function, args, nargs, kwnames, bound)) return failed;
        arguments = bound;
    }
    if (!enough_stack_left()) {
        PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded while calling %s()", function.name);
        return failed;
    }
    if (Py_EnterRecursiveCall(" while calling a valtren_core function")) return failed;
    PyObject* result = invoke_guarded(function, Call(*state, function), arguments);
    Py_LeaveRecursiveCall();
    return result;
}

// ---- The type ------------------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<FunctionObject*>(self)->module);
    return 0;
}

int function_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<FunctionObject*>(self)->module);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    function_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* function_get_name(PyObject* self, void*) {
    return PyUnicode_FromString(function_of(self).name);
}

// The signature line, built from the name and parameters, an empty line, the description.
PyObject* function_get_doc(PyObject* self, void*) {
    const Function& function = function_of(self);
    Ref parameters = steal(PyUnicode_FromString(""));
    if (!parameters) return failed;
    for (std::size_t i = 0; i < function.arity; ++i) {
        parameters = format(i == 0 ? "%U%s" : "%U, %s", parameters.ptr(), function.parameters[i]);
        if (!parameters) return failed;
    }
    return give(format("%s(%U)\n\n%s", function.name, parameters.ptr(), function.description));
}

PyObject* function_get_signature(PyObject* self, void*) {
    const Function& function = function_of(self);
    Ref inspect = steal(PyImport_ImportModule("inspect"));
    if (!inspect) return failed;
    Ref parameter_type = steal(PyObject_GetAttrString(inspect.ptr(), "Parameter"));
    if (!parameter_type) return failed;
    Ref kind = steal(PyObject_GetAttrString(parameter_type.ptr(), "POSITIONAL_OR_KEYWORD"));
    if (!kind) return failed;
    Ref parameters = steal(PyList_New(0));
    if (!parameters) return failed;
    for (std::size_t i = 0; i < function.arity; ++i) {
        Ref parameter = steal(PyObject_CallFunction(parameter_type.ptr(), "sO", function.parameters[i], kind.ptr()));
        if (!parameter) return failed;
        if (PyList_Append(parameters.ptr(), parameter.ptr()) < 0) return failed;
    }
    Ref signature_type = steal(PyObject_GetAttrString(inspect.ptr(), "Signature"));
    if (!signature_type) return failed;
    return PyObject_CallOneArg(signature_type.ptr(), parameters.ptr());
}

// Only instances have a signature: one found on the type itself would stop
// inspect.signature(type(f)) with a descriptor where it expects a Signature.
PyObject* function_getattro(PyObject* self, PyObject* name) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "__signature__") == 0) {
        return function_get_signature(self, nullptr);
    }
    return PyObject_GenericGetAttr(self, name);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %s.%s>", kModuleName, function_of(self).name);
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
    {Py_tp_getattro, reinterpret_cast<void*>(function_getattro)},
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

}  // namespace

PyObject* new_function_type(PyObject* module) {
    return PyType_FromModuleAndSpec(module, &function_type_spec, nullptr);
}

PyObject* new_function(PyObject* type, const Function& function, PyObject* module) {
    if (function.arity > kMaxArity) {
        PyErr_Format(PyExc_SystemError, "%s() has more parameters than the module binds", function.name);
        return failed;
    }
    auto* object = PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject*>(type));
    if (!object) return failed;
    object->vectorcall = function_vectorcall;
    object->function = &function;
    object->module = Py_NewRef(module);
    PyObject_GC_Track(object);
    return reinterpret_cast<PyObject*>(object);
}

}  // namespace valtren
