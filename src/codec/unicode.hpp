// UTF-8, UTF-16 and UTF-32 in both byte orders, with and without byte order marks.
//
// Every conversion is done in two steps so that its caller can write the result straight into
// the storage of the object it returns, with no intermediate buffer:
//
//   encoding: a routine measures the bytes the text needs (EncodedText), the caller allocates
//             exactly that many bytes and write_bytes() fills them;
//   decoding: a routine validates the input and measures the text it holds (DecodedText: the
//             number of code points and the width class of the largest one), the caller
//             allocates storage of 1, 2 or 4 bytes per code point accordingly and
//             write_code_points() fills it.
//
// Every failure is found by the first step; the second cannot fail. The single-byte character
// sets (single_byte.hpp) use the same two steps and the same two writers.
//
// On x86-64 some steps run in SSSE3 or AVX2 when the CPU has them, chosen once at load; setting
// BITLOOM_BASELINE in the environment keeps every step to baseline x86-64 (SSE2). Results and
// failures are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "codec/error.hpp"
#include "codec/text.hpp"

namespace bitloom::codec {

// How the bytes of an EncodedText are produced from its text.
enum class ByteForm : std::uint8_t {
    Utf8,
    Utf16Be,
    Utf16Le,
    Utf32Be,
    Utf32Le,
    Narrow,       // each code point as one byte (every code point is known to be below 0x100)
    Windows1252,  // each code point through the windows-1252 index
};

struct EncodedText {
    TextView text;
    ByteForm form = ByteForm::Utf8;
    bool bom = false;       // a byte order mark of the form's order comes first (UTF-16/32)
    std::size_t size = 0;   // bytes to write, byte order mark included
};

// How the code points of a DecodedText are read from its bytes.
enum class CodeForm : std::uint8_t {
    Latin1,       // each byte is the code point of the same value
    Windows1252,  // each byte through the windows-1252 index
    Utf8,
    Utf16Be,
    Utf16Le,
    Utf32Be,
    Utf32Le,
};

struct DecodedText {
    ByteView bytes;           // the validated payload (a byte order mark already dropped)
    CodeForm form = CodeForm::Latin1;
    std::size_t length = 0;   // code points
    // The largest code point, rounded up to the top of its class: 0x7F (ASCII), 0xFF
    // (Latin-1), 0xFFFF (Basic Multilingual Plane) or 0x10FFFF. The class is exact, so storage
    // sized from it has exactly the width the text needs.
    char32_t max_char = 0x7F;
};

// Bytes per code point (1, 2 or 4) of the narrowest storage that holds `text`.
[[nodiscard]] constexpr unsigned storage_kind(const DecodedText& text) noexcept {
    return text.max_char <= 0xFF ? 1 : text.max_char <= 0xFFFF ? 2 : 4;
}

// Writes exactly `encoded.size` bytes.
void write_bytes(const EncodedText& encoded, std::uint8_t* out) noexcept;
// Writes exactly `decoded.length` code points, each in `kind` bytes (native byte order).
// `kind` must be at least storage_kind(decoded).
void write_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept;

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
// EncodedText.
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

}  // namespace bitloom::codec
