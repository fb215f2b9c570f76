// UTF-8: the scalar code of both directions, with the vector routines of kernels.hpp in front
// where the instruction set has them.
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "codec/text/kernels.hpp"
#include "codec/text/unicode.hpp"
#include "codec/text/units.hpp"

namespace bitloom::codec {
namespace {

using namespace text;

// ---------------------------------------------------------------------------------------------
// Encoding: text (1, 2 or 4 bytes per code point) to bytes.

template <class Unit>
std::size_t utf8_size_of(const Unit* s, std::size_t n) noexcept {
    // Counted in blocks with a counter of the units' own width, which the compiler vectorises
    // without widening; a block adds at most 3 per code point (1 for one byte wide).
    using Count = std::conditional_t<sizeof(Unit) == 1, u16, Unit>;
    constexpr std::size_t kBlock = sizeof(Unit) == 1 ? 0x8000 : sizeof(Unit) == 2 ? 0x4000 : 0x10000;
    std::size_t extra = 0;
    for (std::size_t start = 0; start < n; start += kBlock) {
        const std::size_t stop = n - start < kBlock ? n : start + kBlock;
        Count block = 0;
        for (std::size_t i = start; i < stop; ++i) {
            const Unit c = s[i];
            block += static_cast<Count>((c >= 0x80) + (c >= 0x800) + (c >= 0x10000));
        }
        extra += block;
    }
    return n + extra;
}

template <class Unit>
inline bool ascii8(const Unit* s) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        return (load64(s) & kHighBits8) == 0;
    } else {
        Unit any = 0;
        for (int k = 0; k < 8; ++k) any |= s[k];
        return any < 0x80;
    }
}

// The UTF-8 form of one code point in the low `length` bytes of a word, first byte lowest.
inline u32 utf8_word(u32 c, unsigned& length) noexcept {
    if (c < 0x80) {
        length = 1;
        return c;
    }
    if (c < 0x800) {
        length = 2;
        return (0xC0 | c >> 6) | (0x80 | (c & 0x3F)) << 8;
    }
    if (c < 0x10000) {
        length = 3;
        return (0xE0 | c >> 12) | (0x80 | (c >> 6 & 0x3F)) << 8 | (0x80 | (c & 0x3F)) << 16;
    }
    length = 4;
    return (0xF0 | c >> 18) | (0x80 | (c >> 12 & 0x3F)) << 8 | (0x80 | (c >> 6 & 0x3F)) << 16 |
           (0x80 | (c & 0x3F)) << 24;
}

// Returns the end of the bytes written.
template <class Unit>
u8* write_utf8_from(const Unit* __restrict s, std::size_t n, u8* __restrict o) noexcept {
    const Unit* const end = s + n;
    // Each code point is stored as one four-byte word and the output moves on by its length;
    // the code points after it overwrite the rest. Three of them must follow, so the last three
    // are written byte by byte.
    while (end - s > 3) {
        const u32 c = *s;
        if (sizeof(Unit) == 1 && c < 0x80 && end - s >= 8 && ascii8(s)) {
            // Runs of ASCII go eight code points at a time (Latin-1 text is mostly ASCII).
            std::memcpy(o, s, 8);
            s += 8;
            o += 8;
            continue;
        }
        unsigned length;
        u32 word = utf8_word(c, length);
        if (!kHostLittle) word = __builtin_bswap32(word);
        std::memcpy(o, &word, sizeof word);
        o += length;
        ++s;
    }
    for (; s < end; ++s) {
        unsigned length;
        const u32 word = utf8_word(*s, length);
        for (unsigned k = 0; k < length; ++k) o[k] = static_cast<u8>(word >> (8 * k));
        o += length;
    }
    return o;
}

// Whether a code point is a surrogate (U+D800 to U+DFFF), as 1 or 0 in the units' own width

// UTF-8 into room for utf8_size_bound(); returns the end of the bytes. With Check, `surrogates`
// becomes nonzero when the text holds a surrogate.
template <bool Check, class Unit>
u8* write_utf8_bounded(const Unit* s, std::size_t n, u8* o, u32& surrogates) noexcept {
    std::size_t i = 0;
    surrogates = 0;
    if constexpr (sizeof(Unit) == 2) {
        i = text_kernels().utf8_from_u16(s, n, o, surrogates);
    } else if constexpr (sizeof(Unit) == 4) {
        i = text_kernels().utf8_from_u32(s, n, o, surrogates);
    }
    if constexpr (Check) {
        Unit found = 0;
        for (std::size_t k = i; k < n; ++k) found |= surrogate(s[k]);
        surrogates |= found;
    }
    return write_utf8_from(s + i, n - i, o);
}

// ---------------------------------------------------------------------------------------------
// Decoding.

// Where UTF-8 input stops being well-formed: the offset of the first byte that is not part of
// a well-formed sequence, and the length of the maximal ill-formed subpart there (0 when the
// input ends inside a sequence that was well-formed so far).
struct Utf8Fault {
    std::size_t index = 0;
    unsigned length = 0;
};

bool scan_utf8(const u8* s, std::size_t n, DecodedText& out, Utf8Fault& fault) noexcept {
    std::size_t i = 0;
    std::size_t count = 0;
    u8 top_lead = 0;  // the largest lead byte seen; it fixes the class of the largest code point
    while (i < n) {
        if (s[i] < 0x80) {
            while (i + 32 <= n && ((load64(s + i) | load64(s + i + 8) | load64(s + i + 16) |
                                    load64(s + i + 24)) & kHighBits8) == 0) {
                i += 32;
                count += 32;
            }
            while (i + 8 <= n && (load64(s + i) & kHighBits8) == 0) {
                i += 8;
                count += 8;
            }
            while (i < n && s[i] < 0x80) {
                ++i;
                ++count;
            }
            continue;
        }
        // The well-formed byte sequences of the Unicode Standard (Table 3-7): the second byte's
        // range depends on the lead byte, every further byte is 80..BF.
        const u8 lead = s[i];
        unsigned trail;
        u8 low = 0x80;
        u8 high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            trail = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            trail = 2;
            if (lead == 0xE0) low = 0xA0;   // no overlong forms
            if (lead == 0xED) high = 0x9F;  // no surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            trail = 3;
            if (lead == 0xF0) low = 0x90;   // no overlong forms
            if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
        } else {
            fault = {i, 1};
            return false;
        }
        for (unsigned k = 1; k <= trail; ++k) {
            if (i + k >= n) {
                fault = {i, 0};
                return false;
            }
            const u8 b = s[i + k];
            if (k == 1 ? (b < low || b > high) : (b & 0xC0) != 0x80) {
                fault = {i, k};
                return false;
            }
        }
        if (lead > top_lead) top_lead = lead;
        i += trail + 1;
        ++count;
    }
    out.form = CodeForm::Utf8;
    out.bytes = {s, n};
    out.length = count;
    out.max_char = top_lead == 0      ? 0x7F
                   : top_lead <= 0xC3 ? 0xFF
                   : top_lead <= 0xEF ? 0xFFFF
                                      : 0x10FFFF;
    return true;
}

[[gnu::cold, gnu::noinline]] CodecError utf8_error(const Utf8Fault& fault) {
    char text[96];
    if (fault.length == 0) {
        std::snprintf(text, sizeof text,
                      "Invalid UTF-8 bytes: incomplete utf-8 byte sequence from index %zu",
                      fault.index);
    } else {
        std::snprintf(text, sizeof text,
                      "Invalid UTF-8 bytes: invalid utf-8 sequence of %u bytes from index %zu",
                      fault.length, fault.index);
    }
    return value_error(text);
}

template <class Out>
void utf8_to(const u8* s, std::size_t n, Out* o) noexcept {
    const TextKernels& kernels = text_kernels();
    std::size_t i;
    if constexpr (sizeof(Out) == 1) {
        i = kernels.utf8_to_u8(s, n, o);
    } else if constexpr (sizeof(Out) == 2) {
        i = kernels.utf8_to_u16(s, n, o);
    } else {
        i = kernels.utf8_to_u32(s, n, o);
    }
    while (i < n && (s[i] & 0xC0) == 0x80) ++i;  // the rest of a code point already written
    while (i < n) {
        while (i + 8 <= n && (load64(s + i) & kHighBits8) == 0) {
            for (int k = 0; k < 8; ++k) o[k] = s[i + k];
            i += 8;
            o += 8;
        }
        if (i >= n) break;
        const u32 lead = s[i];
        u32 c;
        if (lead < 0x80) {
            c = lead;
            i += 1;
        } else if (lead < 0xE0) {
            c = (lead & 0x1F) << 6 | (s[i + 1] & 0x3Fu);
            i += 2;
        } else if (lead < 0xF0) {
            c = (lead & 0x0F) << 12 | (s[i + 1] & 0x3Fu) << 6 | (s[i + 2] & 0x3Fu);
            i += 3;
        } else {
            c = (lead & 0x07) << 18 | (s[i + 1] & 0x3Fu) << 12 | (s[i + 2] & 0x3Fu) << 6 |
                (s[i + 3] & 0x3Fu);
            i += 4;
        }
        *o++ = static_cast<Out>(c);
    }
}

}  // namespace

void append_utf8(std::string& out, char32_t c) {
    u8 buffer[4];
    const u32 one = c;
    write_utf8_from(&one, 1, buffer);
    out.append(reinterpret_cast<const char*>(buffer), utf8_size_of(&one, 1));
}

EncodedText encode_utf8(const TextView& text) noexcept {
    std::size_t size = text.length;
    if (!text.ascii) {
        with_units(text, [&](const auto* s) { size = utf8_size_of(s, text.length); });
    }
    return {text, ByteForm::Utf8, false, size};
}

void write_utf8_bytes(const TextView& text, u8* out) noexcept {
    with_units(text, [&](const auto* s) { write_utf8_from(s, text.length, out); });
}

std::size_t utf8_size_bound(const TextView& text) noexcept {
    if (text.ascii) return text.length;
    return text.length * (text.kind == 1 ? 2 : text.kind == 2 ? 3 : 4);
}

std::size_t write_utf8(const TextView& text, u8* out) noexcept {
    u8* end = out;
    u32 unused;
    with_units(text, [&](const auto* s) {
        end = write_utf8_bounded<false>(s, text.length, out, unused);
    });
    return static_cast<std::size_t>(end - out);
}

bool utf8_in_blocks() noexcept { return text_kernels().utf8_blocks; }

bool write_utf8_checked(const TextView& text, u8* out, std::size_t& size) noexcept {
    u8* end = out;
    u32 surrogates;
    with_units(text, [&](const auto* s) {
        end = write_utf8_bounded<true>(s, text.length, out, surrogates);
    });
    size = static_cast<std::size_t>(end - out);
    return surrogates == 0;
}

bool measure_utf8(ByteView bytes, DecodedText& out) noexcept {
    Utf8Fault fault;
    return scan_utf8(bytes.data, bytes.size, out, fault);
}

Result<DecodedText> decode_utf8(ByteView bytes) {
    DecodedText out;
    if (text_kernels().scan_utf8(bytes.data, bytes.size, out)) return out;
    Utf8Fault fault;
    if (!scan_utf8(bytes.data, bytes.size, out, fault)) [[unlikely]] return utf8_error(fault);
    return out;
}

void write_utf8_code_points(const DecodedText& d, void* out, unsigned kind) noexcept {
    if (kind == 1 && d.max_char <= 0x7F) {
        // ASCII is its own UTF-8 form.
        if (d.bytes.size != 0) std::memcpy(out, d.bytes.data, d.bytes.size);
        return;
    }
    with_points(out, kind, [&](auto* o) { utf8_to(d.bytes.data, d.bytes.size, o); });
}

}  // namespace bitloom::codec
