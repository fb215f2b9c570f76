// UTF-16 in both byte orders: the scalar code of both directions, with the vector routines of
// kernels.hpp in front where the instruction set has them.
#include <cstring>

#include "codec/text/kernels.hpp"
#include "codec/text/unicode.hpp"
#include "codec/text/units.hpp"

namespace bitloom::codec {
namespace {

using namespace text;

// ---------------------------------------------------------------------------------------------
// Encoding: text (1, 2 or 4 bytes per code point) to bytes.

// The code points above U+FFFF, which take two UTF-16 units each; with Check, `surrogates`
// becomes nonzero when the text holds a surrogate (the same pass reads every unit anyway).
template <bool Check>
std::size_t astral_count(const u32* s, std::size_t n, u32& surrogates) noexcept {
    std::size_t count = 0;
    u32 found = 0;
    std::size_t i = text_kernels().count_astral(s, n, Check, count, found);
    for (; i < n; ++i) {
        count += s[i] >= 0x10000;
        if constexpr (Check) found |= surrogate(s[i]);
    }
    surrogates = found;
    return count;
}

// One code point as UTF-16 units of the target order, stored as four bytes: a surrogate pair,
// or its one unit and two bytes that the next code point overwrites. Returns the end of the
// units. Without branches (selected by masks); the caller leaves room for the spare bytes.
template <bool Little>
inline u8* put_utf16_word(u8* o, u32 c) noexcept {
    const u32 pair = (c >> 16) != 0;
    const u32 mask = 0u - pair;
    const u32 v = c - 0x10000;
    const u32 first = c ^ ((c ^ (0xD800 | v >> 10)) & mask);
    const u32 second = (0xDC00 | (v & 0x3FF)) & mask;
    u32 word = kHostLittle ? first | second << 16 : first << 16 | second;
    if constexpr (Little != kHostLittle) word = std::rotl(__builtin_bswap32(word), 16);
    std::memcpy(o, &word, sizeof word);
    return o + 2 + 2 * pair;
}


// UTF-16 of four-byte text in one pass, in the target order: the kernel's blocks, then blocks
// of eight code points without one above U+FFFF eight units at a time and the others one at a
// time. More than eight must remain for a block, so that the spare bytes of the four-byte
// stores stay within the output.
template <bool Little>
void write_utf16_wide(const u32* s, std::size_t n, u8* o) noexcept {
    const u32* const end = s + n;
    s += text_kernels().utf16_from_u32[Little](s, n, o);
    while (end - s > 8) {
        u32 any = 0;
        for (int k = 0; k < 8; ++k) any |= s[k];
        if (any <= 0xFFFF) {
            for (int k = 0; k < 8; ++k) store16<Little>(o + 2 * k, s[k]);
            o += 16;
        } else {
            for (int k = 0; k < 8; ++k) o = put_utf16_word<Little>(o, s[k]);
        }
        s += 8;
    }
    for (; end - s > 1; ++s) o = put_utf16_word<Little>(o, *s);
    if (s == end) return;
    const u32 c = *s;
    if (c >= 0x10000) {
        const u32 v = c - 0x10000;
        store16<Little>(o, 0xD800 | v >> 10);
        store16<Little>(o + 2, 0xDC00 | (v & 0x3FF));
    } else {
        store16<Little>(o, c);
    }
}

// The writers of UTF-16 and UTF-32 in the target order. With Check, each returns nonzero when
// it met a surrogate in the text, which the same pass reads anyway (four-byte text to UTF-16
// is checked by astral_count instead); without, it returns 0.
template <bool Little, bool Check, class Unit>
u32 write_utf16_from(const Unit* s, std::size_t n, u8* o) noexcept {
    Unit surrogates = 0;
    if constexpr (sizeof(Unit) == 1) {
        // A byte is the low half of its unit.
        for (std::size_t i = 0; i < n; ++i) {
            put16(o + 2 * i, Little == kHostLittle ? u16{s[i]} : static_cast<u16>(s[i] << 8));
        }
    } else if constexpr (sizeof(Unit) == 2 && Little == kHostLittle && !Check) {
        if (n != 0) std::memcpy(o, s, n * 2);
    } else if constexpr (sizeof(Unit) == 2) {
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (Check) surrogates |= surrogate(s[i]);
            store16<Little>(o + 2 * i, s[i]);
        }
    } else {
        write_utf16_wide<Little>(s, n, o);
    }
    return surrogates;
}


template <bool Little, bool Check>
u32 write_utf16(const TextView& text, u8* o) noexcept {
    return with_units(text, [&](const auto* s) {
        return write_utf16_from<Little, Check>(s, text.length, o);
    });
}


// ---------------------------------------------------------------------------------------------
// Decoding.

// Fills `out` and returns `units` when the units hold no surrogate at all (then they are
// well-formed). Otherwise returns the start of the first chunk that holds one, where the
// pairing check takes over: the chunks before it are then known to hold none.
template <bool Little>
std::size_t scan_utf16_plain(const u8* s, std::size_t units, DecodedText& out) noexcept {
    using M = Utf16Masks<Little>;
    out.form = Little ? CodeForm::Utf16Le : CodeForm::Utf16Be;
    out.bytes = {s, units * 2};
    u16 any = 0;  // the OR of the units: the classes are powers of two apart, so it tells the
                  // class of the largest
    constexpr std::size_t kChunk = 64;
    for (std::size_t start = 0; start < units; start += kChunk) {
        const std::size_t stop = units - start < kChunk ? units : start + kChunk;
        u16 surrogates = 0;
        for (std::size_t i = start; i < stop; ++i) {
            const u16 raw = raw16(s + 2 * i);
            any |= raw;
            surrogates |= (raw & M::kSurrogateMask) == M::kSurrogate;
        }
        if (surrogates != 0) return start;
    }
    out.length = units;
    out.max_char = class_top(M::kNative ? any : __builtin_bswap16(any));
    return units;
}

// Every high surrogate must be followed by a low one and every low one preceded by a high one:
// unit i is high exactly when unit i + 1 is low. Checks units `first` to `units` - 1 so and
// returns the number of pairs; `mismatched` becomes nonzero at a fault. Pairs are counted in

template <bool Little>
bool scan_utf16(const u8* s, std::size_t units, DecodedText& out) noexcept {
    using M = Utf16Masks<Little>;
    const std::size_t first = scan_utf16_plain<Little>(s, units, out);
    if (first == units) return true;
    // The units before `first` hold no surrogate, so the pairing check starts there.
    // Both ends checked without a branch: an int each, OR-ed.
    u16 mismatched = static_cast<u16>(
        static_cast<int>((raw16(s + 2 * first) & M::kHalfMask) == M::kLow) |
        static_cast<int>((raw16(s + 2 * (units - 1)) & M::kHalfMask) == M::kHigh));
    const std::size_t pairs = text_kernels().utf16_pairs[Little](s, first, units, mismatched);
    if (mismatched != 0) return false;
    out.length = units - pairs;
    out.max_char = 0x10FFFF;
    return true;
}

bool scan_utf16(ByteView bytes, bool little_endian, DecodedText& out) noexcept {
    return little_endian ? scan_utf16<true>(bytes.data, bytes.size / 2, out)
                         : scan_utf16<false>(bytes.data, bytes.size / 2, out);
}


template <bool Little, class Out>
void utf16_to(const u8* s, std::size_t units, Out* o) noexcept {
    if constexpr (sizeof(Out) == 2 && Little == kHostLittle) {
        // Two bytes per code point means no surrogate pairs: the units are the code points.
        std::memcpy(o, s, units * 2);
    } else if constexpr (sizeof(Out) < 4) {
        for (std::size_t i = 0; i < units; ++i) o[i] = static_cast<Out>(load16<Little>(s + 2 * i));
    } else {
        if (units == 0) return;
        std::size_t i = text_kernels().utf16_to_u32[Little](s, units, o);
        // Without branches: every unit writes a code point, and a low surrogate (the second
        // half of a pair that its high surrogate has written) does not advance the output.
        for (; i + 1 < units; ++i) {
            const u32 u = load16<Little>(s + 2 * i);
            const u32 next = load16<Little>(s + 2 * i + 2);
            const u32 pair = 0x10000 + ((u - 0xD800) << 10) + (next - 0xDC00);
            *o = (u & 0xFC00) == 0xD800 ? pair : u;
            o += (u & 0xFC00) != 0xDC00;
        }
        const u32 last = load16<Little>(s + 2 * (units - 1));
        if ((last & 0xFC00) != 0xDC00) *o = last;
    }
}


}  // namespace

std::size_t utf16_units(const TextView& text, bool check, u32& surrogates) noexcept {
    surrogates = 0;
    if (text.kind != 4) return text.length;
    const u32* s = units_of<u32>(text);
    return text.length + (check ? astral_count<true>(s, text.length, surrogates)
                                : astral_count<false>(s, text.length, surrogates));
}

namespace {

EncodedText utf16_text(const TextView& text, ByteForm form, bool bom) noexcept {
    u32 unused;
    return {text, form, bom, (bom ? 2 : 0) + 2 * utf16_units(text, false, unused)};
}

}  // namespace

EncodedText encode_utf16(const TextView& text) noexcept {
    return utf16_text(text, ByteForm::Utf16Be, true);
}
EncodedText encode_utf16be(const TextView& text) noexcept {
    return utf16_text(text, ByteForm::Utf16Be, false);
}
EncodedText encode_utf16le(const TextView& text) noexcept {
    return utf16_text(text, ByteForm::Utf16Le, false);
}

u32 write_utf16_bytes(const TextView& text, bool little_endian, bool check, u8* out) noexcept {
    if (little_endian) {
        return check ? write_utf16<true, true>(text, out) : write_utf16<true, false>(text, out);
    }
    return check ? write_utf16<false, true>(text, out) : write_utf16<false, false>(text, out);
}

bool measure_utf16(ByteView bytes, bool little_endian, DecodedText& out) noexcept {
    if (bytes.size % 2 != 0) return false;
    return scan_utf16(bytes, little_endian, out);
}

Result<DecodedText> decode_utf16_with_endianness(ByteView bytes, bool little_endian) {
    if (bytes.size % 2 != 0) [[unlikely]] {
        return value_error("UTF-16 requires an even number of bytes");
    }
    DecodedText out;
    if (!scan_utf16(bytes, little_endian, out)) [[unlikely]] {
        return value_error("Invalid UTF-16 sequence: invalid utf-16: lone surrogate found");
    }
    return out;
}

Result<DecodedText> decode_utf16(ByteView bytes) {
    if (bytes.size < 2 || bytes.size % 2 != 0) [[unlikely]] {
        return value_error("UTF-16 requires an even number of bytes with at least 2 bytes");
    }
    const u8* s = bytes.data;
    const bool little_endian = s[0] == 0xFF && s[1] == 0xFE;
    if (little_endian || (s[0] == 0xFE && s[1] == 0xFF)) bytes = {s + 2, bytes.size - 2};
    return decode_utf16_with_endianness(bytes, little_endian);
}

void write_utf16_code_points(const DecodedText& d, void* out, unsigned kind) noexcept {
    const bool little = d.form == CodeForm::Utf16Le;
    with_points(out, kind, [&](auto* o) {
        if (little) {
            utf16_to<true>(d.bytes.data, d.bytes.size / 2, o);
        } else {
            utf16_to<false>(d.bytes.data, d.bytes.size / 2, o);
        }
    });
}

}  // namespace bitloom::codec
