/*
 * Fills a fixed array of argument slots from a vectorcall's positional arguments and keyword
 * names, as a Signature describes them. Parameters left empty that have default_false get
 * Py_False. Any other gap, too many positionals, an unknown keyword or a keyword repeating a
 * filled slot raises a TypeError worded as CPython words it. prefix_type_error rewraps a pending
 * TypeError with the argument's name.
 */
#include "capi/binder.hpp"

#include <string>

#include "capi/ref.hpp"

namespace bitloom::py {
namespace {

// Always returns false, so callers can return its result straight away.
[[gnu::cold]] bool too_many_positional(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required == sig.count) {
        PyErr_Format(PyExc_TypeError, "%s() takes %d positional argument%s but %zd %s given",
                     sig.name, sig.count, sig.count == 1 ? "" : "s", given, verb);
    } else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from %d to %d positional arguments but %zd %s given", sig.name,
                     sig.required, sig.count, given, verb);
    }
    return false;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as CPython lists missing arguments.
[[gnu::cold]] bool missing_arguments(const Signature& sig, PyObject* const* bound) {
    std::string names;
    int missing = 0;
    // The count comes first because the joiner needs it: commas appear only when more than two are
    // missing.
    for (int i = 0; i < sig.count; ++i) missing += bound[i] == nullptr && !sig.params[i].default_false;
    int listed = 0;
    for (int i = 0; i < sig.count; ++i) {
        if (bound[i] != nullptr || sig.params[i].default_false) continue;
        if (listed > 0) {
            if (missing > 2) names += ",";
            // Three missing a, b, c: listed 1 adds ", " and listed 2 adds ", and ", giving 'a',
            // 'b', and 'c'; two missing give 'a' and 'b'.
            names += listed == missing - 1 ? " and " : " ";
        }
        names += std::string("'") + sig.params[i].name + "'";
        ++listed;
    }
    PyErr_Format(PyExc_TypeError, "%s() missing %d required positional argument%s: %s", sig.name,
                 missing, missing == 1 ? "" : "s", names.c_str());
    return false;
}

// Pointer identity is tried first, so interned keyword strings match without a string comparison.
int keyword_index(const Signature& sig, PyObject* keyword) {
    for (int i = 0; i < sig.count; ++i) {
        if (sig.keywords[i] == keyword) return i;
    }
    for (int i = 0; i < sig.count; ++i) {
        if (PyUnicode_Compare(sig.keywords[i], keyword) == 0) return i;
    }
    // Clearing the comparison error lets -1 reach the caller's unexpected-keyword message.
    PyErr_Clear();  // a comparison with a non-str keyword name cannot match
    return -1;
}

}  // namespace

bool bind(const Signature& sig, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames,
          PyObject** bound) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > sig.count) return too_many_positional(sig, nargs);
    // Slots past the positionals start null, so the keyword pass can detect a duplicate.
    for (int i = 0; i < sig.count; ++i) bound[i] = i < nargs ? args[i] : nullptr;
    if (kwnames != nullptr) {
        const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            const int index = keyword_index(sig, keyword);
            if (index < 0) {
                PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'",
                             sig.name, keyword);
                return false;
            }
            if (bound[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             sig.name, sig.params[index].name);
                return false;
            }
            // The vectorcall protocol places keyword values right after the positionals in args.
            bound[index] = args[nargs + k];
        }
    }
    bool complete = true;
    for (int i = 0; i < sig.count; ++i) {
        if (bound[i] != nullptr) continue;
        if (sig.params[i].default_false) {
            bound[i] = Py_False;
        } else {
            complete = false;
        }
    }
    return complete || missing_arguments(sig, bound);
}

bool prefix_type_error(const char* param_name) {
    // Any other exception stays pending unchanged; the function returns false in every case.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    Ref original(PyErr_GetRaisedException());
    Ref text(PyObject_Str(original.get()));
    if (!text) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", param_name, text.get());
    return false;
}

}  // namespace bitloom::py
