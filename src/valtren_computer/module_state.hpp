// The module's state, private to the frame's units (the call context, the function type and
// the module definition): a function body reaches it only through its Call.
#pragma once

#include "call.hpp"
#include "names.hpp"

#include <cstdint>

namespace valtren {

inline constexpr const char* kModuleName = "valtren_computer.valtren_core";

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
    std::uint64_t failures_recorded;
};

inline Call::Call(ModuleState& state, const Function& function)
    : state_(state), names_(state.names), function_(function) {}

// ---- The function type (function_type.cpp) -------------------------------------------------

PyObject* new_function_type(PyObject* module);
PyObject* new_function(PyObject* type, const Function& function, PyObject* module);

}  // namespace valtren
