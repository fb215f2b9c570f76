#include "codec/text/single_byte.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "codec/text/unicode.hpp"
#include "codec/text/units.hpp"

namespace bitloom::codec {
namespace {

using namespace text;

// Bytes 0x80-0x9F of the windows-1252 index. Five of them (0x81, 0x8D, 0x8F, 0x90, 0x9D) keep
// the C1 control character of their own value, as the WHATWG index has them.
constexpr char16_t kUpperControls[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

constexpr std::array<char16_t, 256> build_windows_1252() {
    std::array<char16_t, 256> table{};
    for (unsigned b = 0; b < 256; ++b) {
        table[b] = b >= 0x80 && b < 0xA0 ? kUpperControls[b - 0x80] : static_cast<char16_t>(b);
    }
    return table;
}

// The offset of the first code point above `limit` (0x7F or 0xFF), or the text's length. Blocks
// of code points are checked whole, by a loop the compiler vectorises, before the offending
// one is looked for.
std::size_t first_above(const TextView& text, char32_t limit) noexcept {
    const std::size_t n = text.length;
    auto scan = [&](const auto* s) {
        using Unit = std::remove_cvref_t<decltype(*s)>;
        const Unit excess = static_cast<Unit>(~limit);
        if (excess == 0) return n;  // one byte per code point: nothing is above 0xFF
        constexpr std::size_t kBlock = 64;
        std::size_t i = 0;
        for (; i + kBlock <= n; i += kBlock) {
            Unit any = 0;
            for (std::size_t k = 0; k < kBlock; ++k) any |= s[i + k] & excess;
            if (any != 0) break;
        }
        while (i < n && s[i] <= limit) ++i;
        return i;
    };
    switch (text.kind) {
        case 1: return scan(units_of<std::uint8_t>(text));
        case 2: return scan(units_of<std::uint16_t>(text));
        default: return scan(units_of<std::uint32_t>(text));
    }
}

[[gnu::cold, gnu::noinline]] CodecError character_error(char32_t c, const char* charset) {
    std::string message = "Character '";
    append_utf8(message, c);
    char tail[64];
    std::snprintf(tail, sizeof tail, "' (U+%04X) is not valid %s", static_cast<unsigned>(c),
                  charset);
    return value_error(message + tail);
}

// The text as one byte per code point, when every code point is at most `limit`.
Result<EncodedText> narrow(const TextView& text, char32_t limit, const char* charset) {
    if (!text.ascii) {
        const std::size_t bad = first_above(text, limit);
        if (bad != text.length) [[unlikely]] return character_error(text[bad], charset);
    }
    return EncodedText{text, ByteForm::Narrow, false, text.length};
}

// The offset of the first byte of 0x80 or more, or the input's size.
std::size_t first_non_ascii(ByteView bytes) noexcept {
    const u8* s = bytes.data;
    const std::size_t n = bytes.size;
    constexpr u64 kHigh = 0x8080808080808080ULL;
    const auto word = [s](std::size_t at) {
        u64 w;
        std::memcpy(&w, s + at, sizeof w);
        return w;
    };
    std::size_t i = 0;
    // 32 bytes a test while they are ASCII, then 8, then one.
    while (i + 32 <= n && ((word(i) | word(i + 8) | word(i + 16) | word(i + 24)) & kHigh) == 0) {
        i += 32;
    }
    while (i + 8 <= n && (word(i) & kHigh) == 0) i += 8;
    while (i < n && s[i] < 0x80) ++i;
    return i;
}

}  // namespace

constinit const std::array<char16_t, 256> kWindows1252 = build_windows_1252();

namespace {

// The bytes of the index's code points above U+00FF, in a table of 256 slots keyed by
// (c + (c >> 8)) & 0xFF, a key under which those 27 code points do not collide.
struct ReverseIndex {
    char16_t code[256];  // 0 for an empty slot
    std::uint8_t byte[256];
};

constexpr unsigned reverse_slot(char32_t c) noexcept { return (c + (c >> 8)) & 0xFF; }

constexpr ReverseIndex build_reverse_index() {
    ReverseIndex index{};
    for (unsigned b = 0; b < 32; ++b) {
        const char16_t c = kUpperControls[b];
        if (c <= 0xFF) continue;
        if (index.code[reverse_slot(c)] != 0) throw "two code points share a slot";
        index.code[reverse_slot(c)] = c;
        index.byte[reverse_slot(c)] = static_cast<std::uint8_t>(0x80 + b);
    }
    return index;
}

constexpr ReverseIndex kReverse = build_reverse_index();

constexpr int index_byte(char32_t c) noexcept {
    if (c <= 0xFF) {
        // Of 0x80-0x9F only the five controls that the index keeps are characters of their own.
        const bool kept = c < 0x80 || c >= 0xA0 || kUpperControls[c - 0x80] == c;
        return kept ? static_cast<int>(c) : -1;
    }
    const unsigned slot = reverse_slot(c);
    return kReverse.code[slot] == c ? kReverse.byte[slot] : -1;
}

// The reverse mapping above and the index agree on every byte.
constexpr bool reverse_matches_index() {
    const std::array<char16_t, 256> table = build_windows_1252();
    for (int b = 0; b < 256; ++b) {
        if (index_byte(table[b]) != b) return false;
    }
    return true;
}
static_assert(reverse_matches_index());

}  // namespace

int windows_1252_byte(char32_t c) noexcept { return index_byte(c); }

Result<EncodedText> encode_us_ascii(const TextView& text) {
    return narrow(text, 0x7F, "US-ASCII");
}

Result<EncodedText> encode_iso_8859_1(const TextView& text) {
    return narrow(text, 0xFF, "ISO-8859-1");
}

Result<EncodedText> encode_windows_1252(const TextView& text) {
    // Code points below 0x80 are their own bytes; the rest go through the index.
    const std::size_t first = text.ascii ? text.length : first_above(text, 0x7F);
    if (first == text.length) return EncodedText{text, ByteForm::Narrow, false, text.length};
    bool mapped = true;
    auto check = [&](const auto* s) {
        for (std::size_t i = first; i < text.length; ++i) mapped &= windows_1252_byte(s[i]) >= 0;
    };
    switch (text.kind) {
        case 1: check(units_of<std::uint8_t>(text)); break;
        case 2: check(units_of<std::uint16_t>(text)); break;
        default: check(units_of<std::uint32_t>(text)); break;
    }
    if (!mapped) [[unlikely]] return value_error("Failed to encode to Windows-1252");
    return EncodedText{text, ByteForm::Windows1252, false, text.length};
}

Result<DecodedText> decode_us_ascii(ByteView bytes) {
    const std::size_t bad = first_non_ascii(bytes);
    if (bad != bytes.size) [[unlikely]] {
        char message[64];
        std::snprintf(message, sizeof message, "Invalid US-ASCII byte: 0x%02X (must be <= 0x7F)",
                      bytes.data[bad]);
        return value_error(message);
    }
    return DecodedText{bytes, CodeForm::Latin1, bytes.size, 0x7F};
}

DecodedText latin1_text(ByteView bytes) noexcept {
    const bool ascii = first_non_ascii(bytes) == bytes.size;
    return {bytes, CodeForm::Latin1, bytes.size, ascii ? char32_t{0x7F} : char32_t{0xFF}};
}

Result<DecodedText> decode_windows_1252(ByteView bytes) {
    const u8* s = bytes.data;
    const std::size_t n = bytes.size;
    DecodedText out;
    bool well_formed = true;
    if (n >= 3 && s[0] == 0xEF && s[1] == 0xBB && s[2] == 0xBF) {
        well_formed = measure_utf8({s + 3, n - 3}, out);
    } else if (n >= 2 && s[0] == 0xFF && s[1] == 0xFE) {
        well_formed = measure_utf16({s + 2, n - 2}, true, out);
    } else if (n >= 2 && s[0] == 0xFE && s[1] == 0xFF) {
        well_formed = measure_utf16({s + 2, n - 2}, false, out);
    } else {
        // Bytes 0x80-0x9F other than the five controls map beyond Latin-1.
        const std::size_t first = first_non_ascii(bytes);
        char32_t top = first == n ? 0x7F : 0xFF;
        for (std::size_t i = first; i < n && top != 0xFFFF; ++i) {
            if (kWindows1252[s[i]] > 0xFF) top = 0xFFFF;
        }
        return DecodedText{bytes, CodeForm::Windows1252, n, top};
    }
    if (!well_formed) [[unlikely]] return value_error("Failed to decode Windows-1252 bytes");
    return out;
}

void write_single_byte_bytes(const EncodedText& encoded, u8* o) noexcept {
    const TextView& text = encoded.text;
    if (encoded.form == ByteForm::Narrow && text.kind == 1) {
        if (text.length != 0) std::memcpy(o, text.data, text.length);
        return;
    }
    with_units(text, [&](const auto* s) {
        if (encoded.form == ByteForm::Narrow) {
            for (std::size_t i = 0; i < text.length; ++i) o[i] = static_cast<u8>(s[i]);
        } else {
            for (std::size_t i = 0; i < text.length; ++i) {
                o[i] = static_cast<u8>(windows_1252_byte(s[i]));
            }
        }
    });
}

void write_single_byte_code_points(const DecodedText& d, void* out, unsigned kind) noexcept {
    const u8* s = d.bytes.data;
    const std::size_t n = d.bytes.size;
    // Latin-1, and windows-1252 text within Latin-1 (which has none of the bytes that the
    // index maps elsewhere), is its own one-byte storage.
    if (kind == 1 && (d.form == CodeForm::Latin1 || d.max_char <= 0xFF)) {
        if (n != 0) std::memcpy(out, s, n);
        return;
    }
    with_points(out, kind, [&](auto* o) {
        using Out = std::remove_pointer_t<decltype(o)>;
        if (d.form == CodeForm::Latin1) {
            for (std::size_t i = 0; i < n; ++i) o[i] = s[i];
        } else {
            for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<Out>(kWindows1252[s[i]]);
        }
    });
}

}  // namespace bitloom::codec
