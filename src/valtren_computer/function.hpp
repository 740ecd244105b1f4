// Declaring module functions: the Function record, VALTREN_FUNCTION, and the tables in which
// each unit exports the functions it defines.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <utility>

namespace valtren {

class Call;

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

// ---- The units' tables -------------------------------------------------------------------
// Each subsystem's unit ends with the table of the functions it defines, in the module's
// order; the module definition defines them table by table.
using FunctionTable = std::span<const Function* const>;

// function_table<&first_function, &second_function...>: the entries of one table.
template <const Function*... Functions>
inline constexpr const Function* function_table[] = {Functions...};

extern const FunctionTable setup_functions;
extern const FunctionTable models_functions;
extern const FunctionTable models_commands;  // writeFreFile and the custom commands
extern const FunctionTable solving_functions;
extern const FunctionTable solving_helpers;  // private: for the package's other parts
extern const FunctionTable utilities_functions;
extern const FunctionTable projects_functions;

}  // namespace valtren
