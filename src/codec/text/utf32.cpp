// UTF-32 in both byte orders: the scalar code of both directions, with the vector routines of
// kernels.hpp in front where the instruction set has them.
#include <cstdio>
#include <cstring>

#include "codec/text/kernels.hpp"
#include "codec/text/unicode.hpp"
#include "codec/text/units.hpp"

namespace bitloom::codec {
namespace {

using namespace text;

// ---------------------------------------------------------------------------------------------
// Encoding: text (1, 2 or 4 bytes per code point) to bytes.

// The writer of UTF-32 in the target order. With Check, it returns nonzero when it met a
// surrogate in the text, which the same pass reads anyway; without, it returns 0.
template <bool Little, bool Check, class Unit>
u32 write_utf32_from(const Unit* s, std::size_t n, u8* o) noexcept {
    Unit surrogates = 0;
    if constexpr (sizeof(Unit) == 4 && Little == kHostLittle && !Check) {
        if (n != 0) std::memcpy(o, s, n * 4);
    } else if constexpr (sizeof(Unit) < 4 && Little != kHostLittle) {
        // Below 0x10000 the unit is two zero bytes and the swapped low half.
        for (std::size_t i = 0; i < n; ++i) {
            if constexpr (Check) surrogates |= surrogate(s[i]);
            u32 v;
            if constexpr (sizeof(Unit) == 1) {
                v = kHostLittle ? u32{s[i]} << 24 : u32{s[i]};
            } else {
                v = u32{__builtin_bswap16(static_cast<u16>(s[i]))} << (kHostLittle ? 16 : 0);
            }
            std::memcpy(o + 4 * i, &v, sizeof v);
        }
    } else {
        std::size_t i = 0;
        u32 found = 0;
        if constexpr (sizeof(Unit) == 4) i = text_kernels().utf32_from_u32[Little](s, n, o, found);
        if constexpr (Check) surrogates = found != 0;
        for (; i < n; ++i) {
            if constexpr (Check) surrogates |= surrogate(s[i]);
            store32<Little>(o + 4 * i, s[i]);
        }
    }
    return surrogates;
}

template <bool Little, bool Check>
u32 write_utf32(const TextView& text, u8* o) noexcept {
    return with_units(text, [&](const auto* s) {
        return write_utf32_from<Little, Check>(s, text.length, o);
    });
}

EncodedText utf32_text(const TextView& text, ByteForm form, bool bom) noexcept {
    return {text, form, bom, (bom ? 4 : 0) + 4 * text.length};
}

// ---------------------------------------------------------------------------------------------
// Decoding.

// Returns the offset of the first unit that is not a scalar value (above 0x10FFFF or a
// surrogate), or `units` when all are. The units are read as the host reads them: in the
// opposite byte order the surrogate test uses a mirrored mask and the OR is swapped once at the
// end. The OR of the units tells the class of the largest (the classes are powers of two
// apart), and no unit is above 0x10FFFF when their OR is not; only when it is, or a surrogate
// was seen, are the units read again for the first that is not a scalar value.
template <bool Little>
std::size_t scan_utf32(const u8* s, std::size_t units, DecodedText& out) noexcept {
    constexpr bool kNative = Little == kHostLittle;
    constexpr u32 kSurrogateMask = kNative ? 0xFFFFF800 : 0x00F8FFFF;
    constexpr u32 kSurrogate = kNative ? 0xD800 : 0x00D80000;
    u32 any = 0;
    u32 surrogates = 0;
    std::size_t i =
        text_kernels().utf32_scan(s, units, kSurrogateMask, kSurrogate, any, surrogates);
    for (; i < units; ++i) {
        u32 raw;
        std::memcpy(&raw, s + 4 * i, sizeof raw);
        any |= raw;
        surrogates |= (raw & kSurrogateMask) == kSurrogate;
    }
    if constexpr (!kNative) any = __builtin_bswap32(any);
    if (surrogates != 0 || any > 0x10FFFF) {
        for (std::size_t k = 0; k < units; ++k) {
            const u32 u = load32<Little>(s + 4 * k);
            if (u > 0x10FFFF || (u & 0xFFFFF800) == 0xD800) return k;
        }
    }
    out.form = Little ? CodeForm::Utf32Le : CodeForm::Utf32Be;
    out.bytes = {s, units * 4};
    out.length = units;
    out.max_char = class_top(any);
    return units;
}

[[gnu::cold, gnu::noinline]] CodecError utf32_error(u32 unit) {
    char text[48];
    std::snprintf(text, sizeof text, "Invalid UTF-32 codepoint: 0x%08X", unit);
    return value_error(text);
}

template <bool Little, class Out>
void utf32_to(const u8* s, std::size_t units, Out* o) noexcept {
    if constexpr (sizeof(Out) == 4 && Little == kHostLittle) {
        if (units != 0) std::memcpy(o, s, units * 4);
    } else if constexpr (sizeof(Out) < 4) {
        // Code points below 0x10000: the unit's low half is all there is to read.
        const u8* low = s + (Little ? 0 : 2);
        for (std::size_t i = 0; i < units; ++i) o[i] = static_cast<Out>(load16<Little>(low + 4 * i));
    } else {
        // The bytes of each unit reversed.
        std::size_t i = text_kernels().utf32_swapped_to_u32(s, units, o);
        for (; i < units; ++i) o[i] = load32<Little>(s + 4 * i);
    }
}

}  // namespace

EncodedText encode_utf32(const TextView& text) noexcept {
    return utf32_text(text, ByteForm::Utf32Be, true);
}
EncodedText encode_utf32be(const TextView& text) noexcept {
    return utf32_text(text, ByteForm::Utf32Be, false);
}
EncodedText encode_utf32le(const TextView& text) noexcept {
    return utf32_text(text, ByteForm::Utf32Le, false);
}

u32 write_utf32_bytes(const TextView& text, bool little_endian, bool check, u8* out) noexcept {
    if (little_endian) {
        return check ? write_utf32<true, true>(text, out) : write_utf32<true, false>(text, out);
    }
    return check ? write_utf32<false, true>(text, out) : write_utf32<false, false>(text, out);
}

Result<DecodedText> decode_utf32_with_endianness(ByteView bytes, bool little_endian) {
    if (bytes.size % 4 != 0) [[unlikely]] {
        return value_error("UTF-32 requires a multiple of 4 bytes");
    }
    DecodedText out;
    const std::size_t units = bytes.size / 4;
    const std::size_t bad = little_endian ? scan_utf32<true>(bytes.data, units, out)
                                          : scan_utf32<false>(bytes.data, units, out);
    if (bad != units) [[unlikely]] {
        const u8* unit = bytes.data + 4 * bad;
        return utf32_error(little_endian ? load32<true>(unit) : load32<false>(unit));
    }
    return out;
}

Result<DecodedText> decode_utf32(ByteView bytes) {
    if (bytes.size < 4 || bytes.size % 4 != 0) [[unlikely]] {
        return value_error("UTF-32 requires a multiple of 4 bytes with at least 4 bytes");
    }
    const u8* s = bytes.data;
    const ByteView rest{s + 4, bytes.size - 4};
    if (load32<true>(s) == 0xFEFF) return decode_utf32_with_endianness(rest, true);
    if (load32<false>(s) == 0xFEFF) return decode_utf32_with_endianness(rest, false);
    return decode_utf32_with_endianness(bytes, false);
}

void write_utf32_code_points(const DecodedText& d, void* out, unsigned kind) noexcept {
    const bool little = d.form == CodeForm::Utf32Le;
    with_points(out, kind, [&](auto* o) {
        if (little) {
            utf32_to<true>(d.bytes.data, d.bytes.size / 4, o);
        } else {
            utf32_to<false>(d.bytes.data, d.bytes.size / 4, o);
        }
    });
}

}  // namespace bitloom::codec
