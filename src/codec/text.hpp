// Views shared by the text codecs and their callers. A TextView reads a text in the layout the
// caller already holds it in (one, two or four bytes per code point), so no routine needs a
// UTF-8 copy of its input. Every code point of a TextView is a Unicode scalar value: callers
// refuse lone surrogates before a routine sees the text, except for the routines that say they
// check for them themselves (unicode.hpp).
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

}  // namespace bitloom::codec

namespace bitloom::codec {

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

}  // namespace bitloom::codec
