// Text fields between Python objects and the text codecs. Used by the text functions of the
// module table and by the packet layer.
#pragma once

#include <Python.h>

#include "codec/text/text.hpp"

namespace bitloom::py {

// Whether `text`'s own storage is its encoding in the given form: an ASCII str is its own UTF-8,
// US-ASCII, ISO-8859-1 and Windows-1252, a str of one byte per code point its own ISO-8859-1.
inline bool is_own_form(codec::TextForm form, const codec::TextView& text) noexcept {
    using codec::TextForm;
    return text.ascii ? codec::ascii_is_own(form) : form == TextForm::Iso8859_1 && text.kind == 1;
}

// A new bytes object holding `text` in the given form, or nullptr with the exception set (a
// codec error raised as its kind).
PyObject* encode_text(codec::TextForm form, const codec::TextView& text);

// UTF-16 or UTF-32 (form Utf16, Utf16Le, Utf16Be, Utf32, Utf32Le or Utf32Be) of a str object,
// read from its own storage and written straight into the result: the passes that measure and
// write also check for a lone surrogate, which raises the UnicodeEncodeError of to_text.
PyObject* encode_unicode_str(codec::TextForm form, PyObject* str);

// encode_utf8 of a str object: an ASCII str is copied, a long one of two or four bytes per code
// point is encoded by codec::write_utf8_checked when that writes in vector blocks, any other by
// CPython's own UTF-8 encoder, which also refuses a lone surrogate with the standard
// UnicodeEncodeError (and so does it for a long str holding one).
PyObject* encode_utf8_str(PyObject* str);

// A new str decoded from `bytes` in the given form, or nullptr with the exception set.
PyObject* decode_text(codec::TextForm form, codec::ByteView bytes);

}  // namespace bitloom::py
