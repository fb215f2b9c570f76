// The types shared by the text codecs and their callers.
//
// A TextView reads a text in the layout the caller already holds it in (one, two or four bytes
// per code point), so no routine needs a UTF-8 copy of its input. Every code point of a
// TextView is a Unicode scalar value: callers refuse lone surrogates before a routine sees the
// text, except for the routines that say they check for them themselves (unicode.hpp).
//
// Every conversion is done in two steps so that its caller can write the result straight into
// the storage of the object it returns, with no intermediate buffer:
//
//   encoding: a routine measures the bytes the text needs (EncodedText), the caller allocates
//             exactly that many bytes and write_bytes() (forms.hpp) fills them;
//   decoding: a routine validates the input and measures the text it holds (DecodedText: the
//             number of code points and the width class of the largest one), the caller
//             allocates storage of 1, 2 or 4 bytes per code point accordingly and
//             write_code_points() (forms.hpp) fills it.
//
// Every failure is found by the first step; the second cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bitloom::codec {

struct TextView {
    const void* data = nullptr;
    std::size_t length = 0;   // in code points
    std::uint8_t kind = 1;    // bytes per code point: 1, 2 or 4
    bool ascii = true;        // every code point is below 0x80 (implies kind 1)

    [[nodiscard]] char32_t operator[](std::size_t i) const noexcept {
        switch (kind) {
            case 1: return static_cast<const std::uint8_t*>(data)[i];
            case 2: return static_cast<const std::uint16_t*>(data)[i];
            default: return static_cast<const std::uint32_t*>(data)[i];
        }
    }
};

struct ByteView {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;
};

// The text forms of both directions. For decoding, Utf16 and Utf32 detect and drop a byte
// order mark (big-endian without one); the fixed-order forms keep U+FEFF as a character.
enum class TextForm : std::uint8_t {
    Utf8, Utf16, Utf16Le, Utf16Be, Utf32, Utf32Le, Utf32Be, UsAscii, Iso8859_1, Windows1252,
};

// Whether ASCII text is its own encoding in the form: one byte a character, of its own value.
[[nodiscard]] constexpr bool ascii_is_own(TextForm form) noexcept {
    return form == TextForm::Utf8 || form == TextForm::UsAscii || form == TextForm::Iso8859_1 ||
           form == TextForm::Windows1252;
}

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

}  // namespace bitloom::codec
