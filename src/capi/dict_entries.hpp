// Reading a dict's entries in insertion order, as PyDict_Next does, without a call per entry.
//
// The recipe readers walk every key of every item of every call, and PyDict_Next, called
// through the library for each entry, was one of the largest costs of a call with a recipe the
// cache does not know. CPython 3.13, built with the interpreter lock, keeps a dict whose keys
// are all str as one array of (key, value) pairs in insertion order after its hash index, with
// a deleted entry left in place with no value. for_each_entry reads that array directly. That
// layout is CPython's own, not part of its API: the direct read is compiled only for the
// versions whose layout it mirrors, and used only once a check at import has seen it yield
// exactly what PyDict_Next yields for dicts built to show every case. Any other dict (keys not
// all str, a split table) and any other build are read with PyDict_Next.
//
// Like PyDict_Next, the visit must not run Python code, which may change or free the dict and
// its table.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#if PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000 && !defined(Py_GIL_DISABLED)
#define BITLOOM_DICT_ENTRIES_DIRECT 1
#else
#define BITLOOM_DICT_ENTRIES_DIRECT 0
#endif

namespace bitloom::py {

namespace dict_layout {

// The head of CPython 3.13's dict keys object, up to its hash index.
struct KeysHead {
    Py_ssize_t refcnt;
    std::uint8_t log2_size;
    std::uint8_t log2_index_bytes;
    std::uint8_t kind;
    std::uint32_t version;
    Py_ssize_t usable;
    Py_ssize_t nentries;
};
inline constexpr std::uint8_t kUnicodeKeys = 1;  // every key an exact str: (key, value) pairs

struct Pair {
    PyObject* key;
    PyObject* value;  // null for a deleted entry
};

// Whether the direct read matches PyDict_Next in this process (set by check_dict_layout).
extern bool g_direct;

}  // namespace dict_layout

// Checks at import that the direct read sees what PyDict_Next sees, and enables it if so.
// False with an exception set only when building the check's dicts fails.
bool check_dict_layout();

// The entries of a table that can be read directly: a dict whose keys are all str, in a build
// whose layout was checked. Null for any other.
inline const dict_layout::Pair* direct_entries(PyObject* dict,
                                               const dict_layout::Pair*& end) noexcept {
#if BITLOOM_DICT_ENTRIES_DIRECT
    if (dict_layout::g_direct) [[likely]] {
        // A split table (an instance's attributes) has keys of its own kind.
        const auto* head = reinterpret_cast<const dict_layout::KeysHead*>(
            reinterpret_cast<const PyDictObject*>(dict)->ma_keys);
        if (head->kind == dict_layout::kUnicodeKeys) [[likely]] {
            const char* index = reinterpret_cast<const char*>(head + 1);
            const auto* begin = reinterpret_cast<const dict_layout::Pair*>(
                index + (std::size_t{1} << head->log2_index_bytes));
            end = begin + head->nentries;
            return begin;
        }
    }
#else
    (void)dict;
    (void)end;
#endif
    return nullptr;
}

// Calls `visit(key, value)` for each entry of `dict` (a dict or an instance of a dict
// subclass) in order, with both borrowed, until it returns false; false if it did.
template <class Visit>
[[gnu::always_inline]] inline bool for_each_entry(PyObject* dict, Visit&& visit) {
    const dict_layout::Pair* end;
    if (const dict_layout::Pair* pair = direct_entries(dict, end)) [[likely]] {
        for (; pair != end; ++pair) {
            if (pair->value != nullptr && !visit(pair->key, pair->value)) return false;
        }
        return true;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!visit(key, value)) return false;
    }
    return true;
}

}  // namespace bitloom::py
