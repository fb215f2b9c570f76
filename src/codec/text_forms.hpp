// The text codecs chosen by a TextForm, for callers that hold the form as data (a compiled
// field) rather than calling one codec by name.
#pragma once

#include "codec/error.hpp"
#include "codec/text.hpp"
#include "codec/unicode.hpp"

namespace bitloom::codec {

// Validates and measures the text of `bytes` in the given form.
Result<DecodedText> decode_form(TextForm form, ByteView bytes);

// Measures `text` encoded in the given form (UTF-16 and UTF-32 with their byte order mark);
// write_bytes then writes it.
Result<EncodedText> encode_form(TextForm form, const TextView& text);

}  // namespace bitloom::codec
