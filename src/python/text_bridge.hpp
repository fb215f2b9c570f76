// Text fields between Python objects and the text codecs. Used by the text functions of the
// module table and by the packet layer.
#pragma once

#include <Python.h>

#include "codec/text.hpp"

namespace bitloom::py {

// A new bytes object holding `text` in the given form, or nullptr with the exception set (a
// codec error raised as its kind).
PyObject* encode_text(codec::TextForm form, const codec::TextView& text);

// A new str decoded from `bytes` in the given form, or nullptr with the exception set.
PyObject* decode_text(codec::TextForm form, codec::ByteView bytes);

}  // namespace bitloom::py
