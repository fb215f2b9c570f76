// Matching of recipe names (encoding names, byte orders): the text is lower-cased by the full
// Unicode mapping (what str.lower() does) and compared whole with ASCII spellings.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace bitloom::py {

// Longest spelling any name table holds; a longer lower-cased name matches nothing.
inline constexpr std::size_t kMaxNameLength = 32;

enum class Lowered { Ascii, NoMatch, Error };

// Lower-cases `text` (a str) into `buffer` when the lower-cased text is ASCII and at most
// kMaxNameLength characters; `out` then views the buffer. NoMatch: the lower-cased text cannot
// equal any ASCII spelling. Error: a Python exception is set.
Lowered lower_name(PyObject* text, char (&buffer)[kMaxNameLength], std::string_view& out);

// A byte order text: `big` or `little` after lower-casing. Error: a Python exception is set.
enum class ByteOrder { Big, Little, Invalid, Error };
ByteOrder parse_byte_order(PyObject* text);

// The one resolution of recipe names, for both packet directions. Recipes share their
// byte-order and encoding texts (the same str objects) from item to item,
// and from one recipe to the next: a copied recipe, or one built again by the same code, holds
// the same strs. What an exact str resolved to is kept for the process, with a reference that
// keeps the str alive, so a text met again is recognised by identity alone; a str's text never
// changes, and neither does what it resolves to. The texts are kept in sets of four places,
// chosen by address; a new text takes a free place of its set, or else the places of a full set
// are taken in turn. Releasing a replaced str runs no Python code (it is an exact str), and the
// tables are never destroyed: they hold Python objects, which must not be released after the
// interpreter has gone.
template <class T, unsigned N>
class Resolved {
    static constexpr unsigned kWays = 4;
    static_assert(N % kWays == 0 && (N & (N - 1)) == 0);

public:
    [[nodiscard]] bool find(PyObject* text, T& out) const noexcept {
        const unsigned set = set_of(text);
        for (unsigned k = 0; k < kWays; ++k) {
            if (texts_[set + k] == text) {
                out = what_[set + k];
                return true;
            }
        }
        return false;
    }

    void remember(PyObject* text, T what) noexcept {
#ifndef Py_GIL_DISABLED  // the tables assume the interpreter lock
        if (!PyUnicode_CheckExact(text)) return;
        const unsigned set = set_of(text);
        unsigned slot = set + next_++ % kWays;
        for (unsigned k = 0; k < kWays; ++k) {
            if (texts_[set + k] == nullptr) {
                slot = set + k;
                break;
            }
        }
        PyObject* const old = texts_[slot];
        texts_[slot] = Py_NewRef(text);
        what_[slot] = what;
        Py_XDECREF(old);
#else
        (void)text;
        (void)what;
#endif
    }

private:
    static unsigned set_of(PyObject* text) noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(text);
        return static_cast<unsigned>((address >> 4) * 0x9E3779B97F4A7C15ULL >> 40) % N & ~(kWays - 1);
    }

    PyObject* texts_[N] = {};  // owned
    T what_[N] = {};
    unsigned next_ = 0;
};

// parse_byte_order, with what an exact str resolved to kept for the process (see Resolved): a
// byte order met before resolves by identity, running no Python code.
// Inline, with its one table: every item of every call resolves one.
inline ByteOrder known_byte_order(PyObject* text) {
    static constinit Resolved<bool, 8> known;
    bool little;
    if (known.find(text, little)) [[likely]] return little ? ByteOrder::Little : ByteOrder::Big;
    const ByteOrder order = parse_byte_order(text);
    if (order == ByteOrder::Big || order == ByteOrder::Little) {
        known.remember(text, order == ByteOrder::Little);
    }
    return order;
}

}  // namespace bitloom::py
