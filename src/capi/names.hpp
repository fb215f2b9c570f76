// Matching of recipe names (encoding names, byte orders): the text is lower-cased by the full
// Unicode mapping (what str.lower() does) and compared whole with ASCII spellings.
#pragma once

#include <Python.h>

#include <cstddef>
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

}  // namespace bitloom::py
