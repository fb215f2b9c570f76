// UTF-8, UTF-16 and UTF-32 in both byte orders, with and without byte order marks, in the two
// steps of text.hpp. Each form has its own file (utf8.cpp, utf16.cpp, utf32.cpp) with its
// scalar code; the vector routines it calls sit in one file per instruction set (x86/) behind
// the dispatch object of kernels.hpp, chosen once at load. Results and failures are the same
// whichever routines run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/error.hpp"
#include "codec/text/text.hpp"

namespace bitloom::codec {

// Encoders. They never fail: a TextView holds Unicode scalar values only.
[[nodiscard]] EncodedText encode_utf8(const TextView& text) noexcept;
[[nodiscard]] EncodedText encode_utf16(const TextView& text) noexcept;  // FE FF, then big-endian
[[nodiscard]] EncodedText encode_utf16be(const TextView& text) noexcept;
[[nodiscard]] EncodedText encode_utf16le(const TextView& text) noexcept;
[[nodiscard]] EncodedText encode_utf32(const TextView& text) noexcept;  // 00 00 FE FF, then BE
[[nodiscard]] EncodedText encode_utf32be(const TextView& text) noexcept;
[[nodiscard]] EncodedText encode_utf32le(const TextView& text) noexcept;

// UTF-16 and UTF-32 of text read straight from a str's storage, which may still hold
// surrogate code points (U+D800 to U+DFFF: not scalar values, so never written). The two steps
// check for them within the passes they make anyway, so no pass is added for the check:
// measure_checked counts the units (for UTF-16 of four-byte text, the only case that reads the
// code points to measure, it also checks them) and write_bytes_checked writes the bytes,
// checking what measuring did not. Each returns false at a surrogate; the bytes written are
// then to be dropped. `form` is one of Utf16Be, Utf16Le, Utf32Be and Utf32Le, `bom` as in
// EncodedText. (forms.cpp)
[[nodiscard]] bool measure_checked(const TextView& text, ByteForm form, bool bom,
                                   EncodedText& out) noexcept;
[[nodiscard]] bool write_bytes_checked(const EncodedText& encoded, std::uint8_t* out) noexcept;

// UTF-8 without measuring first: at most utf8_size_bound(text) bytes, and a writer that returns
// the number of bytes it wrote. For long texts, where the measuring pass costs more than
// shrinking an over-sized result.
[[nodiscard]] std::size_t utf8_size_bound(const TextView& text) noexcept;
std::size_t write_utf8(const TextView& text, std::uint8_t* out) noexcept;
// Whether write_utf8 writes long two- and four-byte text in vector blocks (AVX2, chosen at run
// time), faster than a code point at a time.
[[nodiscard]] bool utf8_in_blocks() noexcept;
// write_utf8 of text read straight from a str's storage, which may hold surrogates: sets `size`
// to the bytes written and returns false when the text holds a surrogate (the bytes are then to
// be dropped).
[[nodiscard]] bool write_utf8_checked(const TextView& text, std::uint8_t* out,
                                      std::size_t& size) noexcept;

// Decoders. decode_utf16 and decode_utf32 check the whole length, then drop a byte order mark
// and use its order (big-endian without one); the *_with_endianness routines keep U+FEFF as a
// character.
Result<DecodedText> decode_utf8(ByteView bytes);
Result<DecodedText> decode_utf16(ByteView bytes);
Result<DecodedText> decode_utf16_with_endianness(ByteView bytes, bool little_endian);
Result<DecodedText> decode_utf32(ByteView bytes);
Result<DecodedText> decode_utf32_with_endianness(ByteView bytes, bool little_endian);

// Well-formedness checks without messages, for decoders that report malformed input with a
// message of their own (the byte order mark sniffing of windows-1252). Each fills `out` and
// returns true when `bytes` is well-formed in its form.
bool measure_utf8(ByteView bytes, DecodedText& out) noexcept;
bool measure_utf16(ByteView bytes, bool little_endian, DecodedText& out) noexcept;

// Appends the UTF-8 form of a scalar value (for messages that quote a character).
void append_utf8(std::string& out, char32_t c);

// The second step of each form, which write_bytes() and write_code_points() (forms.hpp) choose
// among. The byte writers of UTF-16 and UTF-32 write no byte order mark; with `check` they
// return nonzero when the text held a surrogate (see measure_checked), without they return 0.
void write_utf8_bytes(const TextView& text, std::uint8_t* out) noexcept;
std::uint32_t write_utf16_bytes(const TextView& text, bool little_endian, bool check,
                                std::uint8_t* out) noexcept;
std::uint32_t write_utf32_bytes(const TextView& text, bool little_endian, bool check,
                                std::uint8_t* out) noexcept;
// The UTF-16 units of `text`; with `check`, `surrogates` becomes nonzero when four-byte text
// holds a surrogate (the count reads every code point of such text anyway).
std::size_t utf16_units(const TextView& text, bool check, std::uint32_t& surrogates) noexcept;
// `decoded.length` code points of `kind` bytes each, from text of the function's form.
void write_utf8_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept;
void write_utf16_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept;
void write_utf32_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept;

}  // namespace bitloom::codec
