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

#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/recursion.hpp"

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

// The common binding, inline: every keyword name is the interned name of a parameter after the
// positional ones (the names a call site spells are interned, so identity finds them), none
// is given twice and only defaulted parameters are left out. Fills `bound` and returns true;
// returns false for anything else, which bind() then decides and words.
template <int Arity>
inline bool bind_by_identity(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, PyObject** bound) noexcept {
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (nargs + nkw > Arity) return false;
    PyObject* const* keywords = sig.keywords;
    PyObject* const* names = kwnames == nullptr ? nullptr : &PyTuple_GET_ITEM(kwnames, 0);
    PyObject* const* values = args + nargs;
    for (int i = 0; i < Arity; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        // Most calls name the parameters in order: the k-th keyword is tried first.
        int i = static_cast<int>(nargs + k);
        if (keywords[i] != names[k]) {
            i = static_cast<int>(nargs);
            while (i < Arity && keywords[i] != names[k]) ++i;
            if (i == Arity) return false;
        }
        if (bound[i] != nullptr) return false;
        bound[i] = values[k];
    }
    const int required = sig.required;
    for (int i = 0; i < Arity; ++i) {
        if (bound[i] != nullptr) continue;
        if (i < required) return false;  // defaulted parameters come last
        bound[i] = Py_False;
    }
    return true;
}

// The commonest call by keyword: every parameter after the positional ones named in order, so
// the arguments already lie in parameter order.
template <int Arity>
inline bool keywords_in_order(const Signature& sig, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    if (nargs + PyTuple_GET_SIZE(kwnames) != Arity) return false;
    for (Py_ssize_t i = nargs; i < Arity; ++i) {
        if (PyTuple_GET_ITEM(kwnames, i - nargs) != sig.keywords[i]) return false;
    }
    return true;
}

// Every parameter after the positional ones named once, in any order: each keyword is found
// among the interned names by identity and its argument put in its parameter's slot.
template <int Arity>
inline bool keywords_permuted(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames, PyObject** bound) noexcept {
    if (nargs + PyTuple_GET_SIZE(kwnames) != Arity) return false;
    unsigned filled = 0;
    for (Py_ssize_t i = nargs; i < Arity; ++i) {
        PyObject* const name = PyTuple_GET_ITEM(kwnames, i - nargs);
        Py_ssize_t at = nargs;
        while (at < Arity && sig.keywords[at] != name) ++at;
        if (at == Arity || (filled >> at & 1) != 0) return false;
        filled |= 1u << at;
        bound[at] = args[i];
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    return true;
}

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
    // A recipe may read a list's items in place until it holds them (see Recipe), so no
    // argument whose conversion can run Python code may come after it.
    static_assert(!reentrant ||
                      std::is_same_v<std::tuple_element_t<sizeof...(K) - 1, std::tuple<K...>>,
                                     RecipeArg>,
                  "a recipe is the last argument");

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
            if (kwnames == nullptr || !keywords_in_order<arity>(sig, nargs, kwnames)) {
                if ((kwnames == nullptr ||
                     !keywords_permuted<arity>(sig, args, nargs, kwnames, slots)) &&
                    !bind_by_identity<arity>(sig, args, nargs, kwnames, slots) &&
                    !bind(sig, args, nargsf, kwnames, slots)) {
                    return nullptr;
                }
                bound = slots;
            }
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
