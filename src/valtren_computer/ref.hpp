// References and results, and Python's semantics with every result checked.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <pybind11/pybind11.h>

#include <initializer_list>
#include <optional>

namespace py = pybind11;

namespace valtren {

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
// The conversions are implicit on purpose: `return failed;` is the whole failing path.
struct Failed {
    // NOLINTBEGIN(misc-explicit-constructor)
    operator PyObject*() const noexcept { return nullptr; }
    operator Ref() const noexcept { return {}; }
    operator Truth() const noexcept { return std::nullopt; }
    operator bool() const noexcept { return false; }
    // NOLINTEND(misc-explicit-constructor)
};
inline constexpr Failed failed{};

// Sets the error in flight aside for a clean-up step and puts it back when the scope ends,
// so that the clean-up neither drops it nor raises over it. The clean-up reports its own
// failure aside (PyErr_WriteUnraisable) or clears it, as each caller says.
class ErrorInFlight {
public:
    ErrorInFlight() : error_(steal(PyErr_GetRaisedException())) {}
    ~ErrorInFlight() { PyErr_SetRaisedException(error_.release().ptr()); }
    ErrorInFlight(const ErrorInFlight&) = delete;
    ErrorInFlight& operator=(const ErrorInFlight&) = delete;

private:
    Ref error_;
};

// ---- Python semantics, each result checked -----------------------------------------------
// An empty operand stands for the error its producer set: the helper then fails at once.

Truth truthy(PyObject* value);           // bool(value)
inline Truth truthy(const Ref& value) {  // bool(value), empty after an error
    if (!value) return failed;
    return truthy(value.ptr());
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

}  // namespace valtren
