// The text codecs chosen by a form held as data: the decoder or encoder of a TextForm (for a
// compiled field rather than a call of one codec by name), and the second step of every form,
// chosen by the ByteForm of an EncodedText or the CodeForm of a DecodedText.
#pragma once

#include <cstdint>

#include "codec/error.hpp"
#include "codec/text/text.hpp"
#include "codec/text/unicode.hpp"

namespace bitloom::codec {

// Validates and measures the text of `bytes` in the given form.
Result<DecodedText> decode_form(TextForm form, ByteView bytes);

// Measures `text` encoded in the given form (UTF-16 and UTF-32 with their byte order mark);
// write_bytes then writes it.
Result<EncodedText> encode_form(TextForm form, const TextView& text);

// Writes exactly `encoded.size` bytes.
void write_bytes(const EncodedText& encoded, std::uint8_t* out) noexcept;
// Writes exactly `decoded.length` code points, each in `kind` bytes (native byte order).
// `kind` must be at least storage_kind(decoded).
void write_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept;

}  // namespace bitloom::codec
