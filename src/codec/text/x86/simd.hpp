// SSE2 helpers of the x86 kernels. SSE2 is part of x86-64, so these need no check of the CPU
// and may be inlined anywhere; routines of wider sets are compiled for their set alone
// (BITLOOM_TARGET_SSSE3, BITLOOM_TARGET_AVX2 of x86.hpp) in the set's own file. Four-byte
// text is read as signed lanes, which is exact: every code point is below 2^31.
#pragma once

#include <emmintrin.h>
#include <immintrin.h>

#include "codec/text/units.hpp"
#include "codec/text/x86/x86.hpp"

namespace bitloom::codec::text {

using V = __m128i;

inline V load4(const u32* s) noexcept { return _mm_loadu_si128(reinterpret_cast<const V*>(s)); }
inline V splat(u32 v) noexcept { return _mm_set1_epi32(static_cast<int>(v)); }

// All lanes set where the code point is above U+FFFF / a surrogate.
inline V astral_lanes(V c) noexcept { return _mm_cmpgt_epi32(c, splat(0xFFFF)); }
inline V surrogate_lanes(V c) noexcept {
    return _mm_cmpeq_epi32(_mm_and_si128(c, splat(0xFFFFF800)), splat(0xD800));
}

// The bytes of each 16-bit lane swapped when the target order is not the host's (x86 is
// little-endian).
template <bool Little>
inline V order16(V units) noexcept {
    if constexpr (Little) {
        return units;
    } else {
        return _mm_or_si128(_mm_slli_epi16(units, 8), _mm_srli_epi16(units, 8));
    }
}

// Eight code points below U+10000 as eight 16-bit units (signed saturation is exact once the
// values are moved into its range).
inline V narrow8(V a, V b) noexcept {
    const V bias = splat(0x8000);
    return _mm_add_epi16(_mm_packs_epi32(_mm_sub_epi32(a, bias), _mm_sub_epi32(b, bias)),
                         _mm_set1_epi16(static_cast<short>(0x8000)));
}

// The bytes of each 32-bit lane reversed: bytes swapped within each half, then the halves.
inline V swap32(V units) noexcept {
    return _mm_shufflehi_epi16(_mm_shufflelo_epi16(order16<false>(units), 0xB1), 0xB1);
}

// The OR of the four lanes.
inline u32 or_lanes(V v) noexcept {
    v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_or_si128(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<u32>(_mm_cvtsi128_si32(v));
}

// The code points of eight UTF-16 units `u` (host order) whose next units are `next`, where
// `high` marks the high surrogates: the first four in `first`, the others in `second`. Both
// halves of each code point are made in 16-bit lanes: a pair's low half is the high
// surrogate's low six bits over the low surrogate's ten, its high half one more than the high
// surrogate's bits 6 to 9, that is (high >> 6) - 0x35F. The places of the low surrogates are
// then to be closed up.
inline void combine_pairs(V u, V next, V high, V& first, V& second) noexcept {
    const V pair_low =
        _mm_or_si128(_mm_slli_epi16(u, 10), _mm_and_si128(next, _mm_set1_epi16(0x3FF)));
    const V low = _mm_or_si128(_mm_and_si128(high, pair_low), _mm_andnot_si128(high, u));
    const V top =
        _mm_and_si128(high, _mm_sub_epi16(_mm_srli_epi16(u, 6), _mm_set1_epi16(0x35F)));
    first = _mm_unpacklo_epi16(low, top);
    second = _mm_unpackhi_epi16(low, top);
}

// Tables of byte shuffles (pshufb controls) over four 32-bit lanes: entry i takes some bytes of
// each lane, lane after lane, and zeroes the bytes after them; `size` counts the bytes taken.
// picks(i, lane, offsets) fills the offsets within the lane to take and returns their number.
template <unsigned N>
struct ShuffleTable {
    alignas(16) u8 control[N][16];
    u8 size[N];
};

template <unsigned N, class Picks>
constexpr ShuffleTable<N> make_shuffles(Picks picks) noexcept {
    ShuffleTable<N> table{};
    for (unsigned index = 0; index < N; ++index) {
        unsigned at = 0;
        for (unsigned lane = 0; lane < 4; ++lane) {
            u8 offsets[4] = {};
            const unsigned count = picks(index, lane, offsets);
            for (unsigned k = 0; k < count; ++k) {
                table.control[index][at++] = static_cast<u8>(4 * lane + offsets[k]);
            }
        }
        table.size[index] = static_cast<u8>(at);
        for (; at < 16; ++at) table.control[index][at] = 0x80;
    }
    return table;
}

}  // namespace bitloom::codec::text
