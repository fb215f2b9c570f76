// Scalar building blocks of the text codecs: units of a byte order, the views of a text's
// storage, and the UTF-16 pairing check that the UTF-16 form and its AVX2 kernel share. For
// the files of text/ alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/text/text.hpp"

namespace bitloom::codec::text {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

inline constexpr bool kHostLittle = std::endian::native == std::endian::little;
inline constexpr u64 kHighBits8 = 0x8080808080808080ULL;  // the top bit of each of 8 bytes

// Units are copied whole and swapped when the byte order is not the host's. A 32-bit unit is
// swapped as two 16-bit halves: without SSSE3 the compiler vectorises 16-bit swaps but not
// 32-bit ones.
inline u16 raw16(const u8* p) noexcept {
    u16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void put16(u8* p, u16 v) noexcept { std::memcpy(p, &v, sizeof v); }

template <bool Little>
inline u16 load16(const u8* p) noexcept {
    return Little == kHostLittle ? raw16(p) : __builtin_bswap16(raw16(p));
}

template <bool Little>
inline u32 load32(const u8* p) noexcept {
    if constexpr (Little == kHostLittle) {
        u32 v;
        std::memcpy(&v, p, sizeof v);
        return v;
    } else {
        // The half at the lower address is the high half of a big-endian unit.
        const u8* high = Little ? p + 2 : p;
        const u8* low = Little ? p : p + 2;
        return u32{__builtin_bswap16(raw16(high))} << 16 | __builtin_bswap16(raw16(low));
    }
}

template <bool Little>
inline void store16(u8* p, u32 value) noexcept {
    const u16 v = static_cast<u16>(value);
    put16(p, Little == kHostLittle ? v : __builtin_bswap16(v));
}

template <bool Little>
inline void store32(u8* p, u32 v) noexcept {
    if constexpr (Little == kHostLittle) {
        std::memcpy(p, &v, sizeof v);
    } else {
        put16(Little ? p + 2 : p, __builtin_bswap16(static_cast<u16>(v >> 16)));
        put16(Little ? p : p + 2, __builtin_bswap16(static_cast<u16>(v)));
    }
}

inline u64 load64(const u8* p) noexcept {
    u64 word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// The top of a code point's storage class (see DecodedText::max_char).
constexpr char32_t class_top(char32_t c) noexcept {
    return c <= 0x7F ? 0x7F : c <= 0xFF ? 0xFF : c <= 0xFFFF ? 0xFFFF : 0x10FFFF;
}

template <class Unit>
inline const Unit* units_of(const TextView& text) noexcept {
    return static_cast<const Unit*>(text.data);
}

// Calls fn(units) with the text's storage as a pointer of its width, and returns its result.
template <class Fn>
auto with_units(const TextView& text, Fn&& fn) {
    switch (text.kind) {
        case 1: return fn(units_of<u8>(text));
        case 2: return fn(units_of<u16>(text));
        default: return fn(units_of<u32>(text));
    }
}

// Calls fn(out) with `out` as a pointer to code points of `kind` bytes.
template <class Fn>
void with_points(void* out, unsigned kind, Fn&& fn) {
    switch (kind) {
        case 1: fn(static_cast<u8*>(out)); break;
        case 2: fn(static_cast<u16*>(out)); break;
        default: fn(static_cast<u32*>(out)); break;
    }
}

// Whether a code point is a surrogate (U+D800 to U+DFFF), as 1 or 0 in the units' own width
// so that the reductions over it vectorise without widening. A str may hold one; no encoder
// may write one.
template <class Unit>
inline Unit surrogate(Unit c) noexcept {
    if constexpr (sizeof(Unit) == 1) {
        return 0;
    } else {
        return static_cast<Unit>((c & static_cast<Unit>(~Unit{0x7FF})) == 0xD800);
    }
}

// The checks of UTF-16 input read each unit as the host does: in the opposite byte order the
// masks are mirrored instead of the units swapped, and the compiler vectorises every loop.
template <bool Little>
struct Utf16Masks {
    static constexpr bool kNative = Little == kHostLittle;
    static constexpr u16 kSurrogateMask = kNative ? 0xF800 : 0x00F8;
    static constexpr u16 kSurrogate = kNative ? 0xD800 : 0x00D8;
    static constexpr u16 kHalfMask = kNative ? 0xFC00 : 0x00FC;
    static constexpr u16 kHigh = kNative ? 0xD800 : 0x00D8;
    static constexpr u16 kLow = kNative ? 0xDC00 : 0x00DC;
};

// Every high surrogate must be followed by a low one and every low one preceded by a high one:
// unit i is high exactly when unit i + 1 is low. Checks units `first` to `units` - 1 so and
// returns the number of pairs; `mismatched` becomes nonzero at a fault. Pairs are counted in
// blocks, with a counter of the units' width. Inlined into a routine compiled for AVX2 too,
// where the compiler vectorises it twice as wide.
template <bool Little>
[[gnu::always_inline]] inline std::size_t count_pairs(const u8* s, std::size_t first,
                                                      std::size_t units, u16& mismatched) noexcept {
    using M = Utf16Masks<Little>;
    std::size_t pairs = 0;
    u16 faults = 0;  // a local, not through the reference: the loop then vectorises
    constexpr std::size_t kBlock = 0x8000;
    for (std::size_t start = first; start + 1 < units; start += kBlock) {
        const std::size_t stop = units - 1 - start < kBlock ? units - 1 : start + kBlock;
        u16 block = 0;
        for (std::size_t i = start; i < stop; ++i) {
            const u16 high = (raw16(s + 2 * i) & M::kHalfMask) == M::kHigh;
            const u16 low = (raw16(s + 2 * i + 2) & M::kHalfMask) == M::kLow;
            faults |= high ^ low;
            block += high;
        }
        pairs += block;
    }
    mismatched |= faults;
    return pairs;
}

}  // namespace bitloom::codec::text
