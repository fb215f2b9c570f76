// The SSSE3 kernels of the text codecs (byte shuffles), compiled for SSSE3 alone, and the
// implementation object of SSSE3: SSE2's routines where it has none of its own.
#include "codec/text/x86/x86.hpp"

#if BITLOOM_X86

#include "codec/text/x86/simd.hpp"

namespace bitloom::codec::text::ssse3 {
namespace {

// Moves the lanes not set in a four-bit mask to the front, in their order.
constexpr ShuffleTable<16> kLaneCompaction =
    make_shuffles<16>([](unsigned mask, unsigned lane, u8* offsets) -> unsigned {
        if ((mask >> lane & 1) != 0) return 0;
        for (unsigned b = 0; b < 4; ++b) offsets[b] = static_cast<u8>(b);
        return 4;
    });

BITLOOM_TARGET_SSSE3 inline V compact_lanes(V lanes, unsigned dropped) noexcept {
    return _mm_shuffle_epi8(
        lanes, _mm_load_si128(reinterpret_cast<const V*>(kLaneCompaction.control[dropped])));
}

}  // namespace

// Without branches: each half of a block of eight units is closed up over its low surrogates
// by one byte shuffle, and stored. The stores reach eight code points past the block's start:
// at least sixteen units follow it, whose code points take at least eight places (a low
// surrogate first belongs to the block before).
template <bool Little>
BITLOOM_TARGET_SSSE3 std::size_t utf16_to_u32(const u8* s, std::size_t units,
                                              u32*& out) noexcept {
    const V zero = _mm_setzero_si128();
    const V swap = _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const V half_mask = _mm_set1_epi16(-0x400);  // 0xFC00
    const V high_tag = _mm_set1_epi16(-0x2800);  // 0xD800
    const V low_tag = _mm_set1_epi16(-0x2400);   // 0xDC00
    u32* o = out;
    std::size_t i = 0;
    for (; units - i >= 16; i += 8) {
        V u = _mm_loadu_si128(reinterpret_cast<const V*>(s + 2 * i));
        V next = _mm_loadu_si128(reinterpret_cast<const V*>(s + 2 * i + 2));
        if constexpr (!Little) {
            u = _mm_shuffle_epi8(u, swap);
            next = _mm_shuffle_epi8(next, swap);
        }
        const V half = _mm_and_si128(u, half_mask);
        const V high = _mm_cmpeq_epi16(half, high_tag);
        const V low = _mm_cmpeq_epi16(half, low_tag);
        V first;
        V second;
        combine_pairs(u, next, high, first, second);
        const auto lows = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, zero)));
        _mm_storeu_si128(reinterpret_cast<V*>(o), compact_lanes(first, lows & 15));
        o += kLaneCompaction.size[lows & 15] / 4;
        _mm_storeu_si128(reinterpret_cast<V*>(o), compact_lanes(second, lows >> 4));
        o += kLaneCompaction.size[lows >> 4] / 4;
    }
    out = o;
    return i;
}

// The bytes of each unit reversed, eight units at a time.
BITLOOM_TARGET_SSSE3 std::size_t utf32_swapped_to_u32(const u8* s, std::size_t units,
                                                      u32* o) noexcept {
    const V swap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    std::size_t i = 0;
    for (; units - i >= 8; i += 8) {
        const V a = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i));
        const V b = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i + 16));
        _mm_storeu_si128(reinterpret_cast<V*>(o + i), _mm_shuffle_epi8(a, swap));
        _mm_storeu_si128(reinterpret_cast<V*>(o + i + 4), _mm_shuffle_epi8(b, swap));
    }
    return i;
}

template std::size_t utf16_to_u32<false>(const u8*, std::size_t, u32*&) noexcept;
template std::size_t utf16_to_u32<true>(const u8*, std::size_t, u32*&) noexcept;

constinit const TextKernels kKernels = kernels();

}  // namespace bitloom::codec::text::ssse3

#endif
