// US-ASCII, ISO-8859-1 and Windows-1252: one byte per character. The routines measure and
// validate in the two steps of text.hpp; write_bytes() and write_code_points() (forms.hpp)
// produce the results.
#pragma once

#include <array>
#include <cstdint>

#include "codec/error.hpp"
#include "codec/text/text.hpp"

namespace bitloom::codec {

Result<EncodedText> encode_us_ascii(const TextView& text);
Result<EncodedText> encode_iso_8859_1(const TextView& text);
Result<EncodedText> encode_windows_1252(const TextView& text);

Result<DecodedText> decode_us_ascii(ByteView bytes);
// Follows the decode algorithm of the WHATWG Encoding Standard: a UTF-8 or UTF-16 byte order
// mark switches to that form; otherwise every byte maps through the windows-1252 index.
Result<DecodedText> decode_windows_1252(ByteView bytes);

// ISO-8859-1 decoding cannot fail: each byte is the code point of the same value. This only
// measures the text for its storage.
[[nodiscard]] DecodedText latin1_text(ByteView bytes) noexcept;

// The windows-1252 index: the code point of every byte value.
extern const std::array<char16_t, 256> kWindows1252;

// The windows-1252 byte of a code point, or -1 when the index does not hold it.
[[nodiscard]] int windows_1252_byte(char32_t c) noexcept;

// The second step of the single-byte forms (ByteForm Narrow and Windows1252, CodeForm Latin1
// and Windows1252), which write_bytes() and write_code_points() choose.
void write_single_byte_bytes(const EncodedText& encoded, std::uint8_t* out) noexcept;
void write_single_byte_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept;

}  // namespace bitloom::codec
