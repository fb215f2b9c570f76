// The generic binder behind every module function. A function is written once as a C++ function
// whose parameter types are argument kinds (python/kinds.hpp); Entry<F> derives from that
// signature a fast-call entry point that binds positional and keyword arguments by the
// parameter names of the function's table row, converts them in parameter order, and calls F.
#pragma once

#include <Python.h>

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include "python/errors.hpp"
#include "python/kinds.hpp"
#include "python/recursion.hpp"

namespace bitloom::py {

struct Param {
    const char* name;
    bool default_false = false;  // the parameter may be omitted and then takes False
};

// One function's binding data, filled by the module table at initialisation.
struct Signature {
    const char* name = nullptr;
    const Param* params = nullptr;
    int count = 0;
    int required = 0;                     // parameters without a default come first
    PyObject* const* keywords = nullptr;  // interned parameter names, created once
    const char* in_name = nullptr;        // " in <name>", for a RecursionError's message
};

// Binds args/kwnames to the signature's parameters in `bound` (count slots). Omitted defaulted
// parameters get Py_False. Returns false with a CPython-style TypeError set.
bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** bound);

// Turns a pending TypeError into TypeError("argument '<name>': <message>"); returns false.
bool prefix_type_error(const char* param_name);

// Runs the kind's conversion; a TypeError gets the "argument '<name>': " prefix.
template <class K>
bool convert_argument(const Signature& sig, int index, PyObject* obj, K& out) {
    if (K::from(obj, out)) [[likely]] return true;
    return prefix_type_error(sig.params[index].name);
}

template <auto F, class Sig = decltype(F)>
struct Entry;

template <auto F, class... K>
struct Entry<F, PyObject* (*)(K...)> {
    static constexpr int arity = sizeof...(K);
    static inline const Signature* signature = nullptr;
    // A function that takes a recipe runs Python code of the caller's (iteration, the items'
    // conversions), which may call it again: it is guarded against deep recursion, from the
    // conversion of its arguments on.
    static constexpr bool reentrant = (std::is_same_v<K, RecipeArg> || ...);

    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargsf,
                          PyObject* kwnames) noexcept {
        const Signature& sig = *signature;
        if constexpr (reentrant) {
            const RecursionGuard guard(sig.in_name);
            if (!guard) return nullptr;
            return bind_and_call(sig, args, nargsf, kwnames);
        } else {
            return bind_and_call(sig, args, nargsf, kwnames);
        }
    }

private:
    static PyObject* bind_and_call(const Signature& sig, PyObject* const* args,
                                   Py_ssize_t nargsf, PyObject* kwnames) noexcept {
        PyObject* slots[arity > 0 ? arity : 1];
        PyObject* const* bound = args;
        const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
        if (kwnames != nullptr || nargs != arity) [[unlikely]] {
            if (kwnames == nullptr && nargs >= sig.required && nargs < arity) {
                // Positional arguments with trailing defaults left out: they are all False.
                for (int i = 0; i < arity; ++i) slots[i] = i < nargs ? args[i] : Py_False;
            } else if (!bind(sig, args, nargsf, kwnames, slots)) {
                return nullptr;
            }
            bound = slots;
        }
        return guarded([&]() -> PyObject* {
            return convert_and_call(sig, bound, std::index_sequence_for<K...>{});
        });
    }

    template <std::size_t... I>
    static PyObject* convert_and_call(const Signature& sig, PyObject* const* bound,
                                      std::index_sequence<I...>) {
        std::tuple<K...> native;
        // Left to right, stopping at the first failure.
        const bool converted =
            (convert_argument(sig, static_cast<int>(I), bound[I], std::get<I>(native)) && ...);
        if (!converted) return nullptr;
        return F(std::move(std::get<I>(native))...);
    }
};

}  // namespace bitloom::py
