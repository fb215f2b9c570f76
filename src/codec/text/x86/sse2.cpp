// The SSE2 kernels of the text codecs, and the implementation object of baseline x86-64.
#include "codec/text/x86/x86.hpp"

#if BITLOOM_X86

#include <bit>

#include "codec/text/x86/simd.hpp"

namespace bitloom::codec::text::sse2 {
namespace {

template <bool Check>
std::size_t count_astral_blocks(const u32* s, std::size_t n, std::size_t& astral,
                                u32& surrogates) noexcept {
    std::size_t count = 0;
    std::size_t i = 0;
    // Lane counters, emptied every 2^18 code points, long before they could overflow.
    V bad = _mm_setzero_si128();
    while (n - i >= 4) {
        const std::size_t stop = i + (n - i < 0x40000 ? (n - i) & ~std::size_t{3} : 0x40000);
        V lanes = _mm_setzero_si128();
        for (; stop - i >= 8; i += 8) {
            const V c = load4(s + i);
            const V d = load4(s + i + 4);
            lanes = _mm_sub_epi32(_mm_sub_epi32(lanes, astral_lanes(c)), astral_lanes(d));
            if constexpr (Check) {
                bad = _mm_or_si128(bad, _mm_or_si128(surrogate_lanes(c), surrogate_lanes(d)));
            }
        }
        if (i < stop) {
            const V c = load4(s + i);
            lanes = _mm_sub_epi32(lanes, astral_lanes(c));
            if constexpr (Check) bad = _mm_or_si128(bad, surrogate_lanes(c));
            i += 4;
        }
        alignas(16) u32 sums[4];
        _mm_store_si128(reinterpret_cast<V*>(sums), lanes);
        count += std::size_t{sums[0]} + sums[1] + sums[2] + sums[3];
    }
    astral += count;
    surrogates |= static_cast<u32>(_mm_movemask_epi8(bad));
    return i;
}

// Four code points, some above U+FFFF (set in `astral`, one bit per lane), as UTF-16: a
// surrogate pair or one unit each, made at once as four-byte words, then stored one by one
// (the two spare bytes of a single unit are overwritten by the next). Returns the end.
template <bool Little>
inline u8* utf16_quad(V c, int astral, u8* o) noexcept {
    if (astral == 0) {
        _mm_storel_epi64(reinterpret_cast<V*>(o), order16<Little>(narrow8(c, c)));
        return o + 8;
    }
    const V v = _mm_sub_epi32(c, splat(0x10000));
    const V first = _mm_or_si128(_mm_srli_epi32(v, 10), splat(0xD800));
    const V second = _mm_or_si128(_mm_and_si128(v, splat(0x3FF)), splat(0xDC00));
    const V pair = _mm_or_si128(first, _mm_slli_epi32(second, 16));
    const V mask = astral_lanes(c);
    const V words =
        order16<Little>(_mm_or_si128(_mm_and_si128(mask, pair), _mm_andnot_si128(mask, c)));
    alignas(16) u32 word[4];
    _mm_store_si128(reinterpret_cast<V*>(word), words);
    for (int k = 0; k < 4; ++k) {
        std::memcpy(o, &word[k], sizeof word[k]);
        o += 2 + 2 * (astral >> k & 1);
    }
    return o;
}

}  // namespace

std::size_t count_astral(const u32* s, std::size_t n, bool check, std::size_t& astral,
                         u32& surrogates) noexcept {
    return check ? count_astral_blocks<true>(s, n, astral, surrogates)
                 : count_astral_blocks<false>(s, n, astral, surrogates);
}

// Blocks of eight code points without one above U+FFFF are narrowed eight units at a time; the
// others go four at a time. More than eight must remain for a block, so that the spare bytes
// of the four-byte stores stay within the output.
template <bool Little>
std::size_t utf16_from_u32(const u32* s, std::size_t n, u8*& out) noexcept {
    u8* o = out;
    std::size_t i = 0;
    for (; n - i > 8; i += 8) {
        const V a = load4(s + i);
        const V b = load4(s + i + 4);
        const int astral = _mm_movemask_ps(_mm_castsi128_ps(astral_lanes(a))) |
                           _mm_movemask_ps(_mm_castsi128_ps(astral_lanes(b))) << 4;
        if (astral == 0) {
            _mm_storeu_si128(reinterpret_cast<V*>(o), order16<Little>(narrow8(a, b)));
            o += 16;
        } else {
            o = utf16_quad<Little>(a, astral & 15, o);
            o = utf16_quad<Little>(b, astral >> 4, o);
        }
    }
    out = o;
    return i;
}

template <bool Little>
std::size_t utf32_from_u32(const u32* s, std::size_t n, u8* o, u32& surrogates) noexcept {
    V bad = _mm_setzero_si128();
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        const V c = load4(s + i);
        bad = _mm_or_si128(bad, surrogate_lanes(c));
        _mm_storeu_si128(reinterpret_cast<V*>(o + 4 * i), Little ? c : swap32(c));
    }
    surrogates |= static_cast<u32>(_mm_movemask_epi8(bad));
    return i;
}

// A block without surrogates is widened as it is. In one with, every code point is stored,
// then for each low surrogate the code points after it are stored again one place further
// down, over it. The stores reach up to fifteen code points past the block's start: at least
// twenty-four units follow it, whose code points take at least sixteen places. Each block
// reads one unit past its end.
template <bool Little>
std::size_t utf16_to_u32(const u8* s, std::size_t units, u32*& out) noexcept {
    const V zero = _mm_setzero_si128();
    const V half_mask = _mm_set1_epi16(-0x400);  // 0xFC00
    const V high_tag = _mm_set1_epi16(-0x2800);  // 0xD800
    const V low_tag = _mm_set1_epi16(-0x2400);   // 0xDC00
    alignas(16) u32 code[16] = {};  // the block's code points, then padding read past them
    u32* o = out;
    std::size_t i = 0;
    for (; units - i >= 24; i += 8) {
        const V u = order16<Little>(_mm_loadu_si128(reinterpret_cast<const V*>(s + 2 * i)));
        const V half = _mm_and_si128(u, half_mask);
        const V high = _mm_cmpeq_epi16(half, high_tag);
        const V low = _mm_cmpeq_epi16(half, low_tag);
        if (_mm_movemask_epi8(_mm_or_si128(high, low)) == 0) {
            _mm_storeu_si128(reinterpret_cast<V*>(o), _mm_unpacklo_epi16(u, zero));
            _mm_storeu_si128(reinterpret_cast<V*>(o + 4), _mm_unpackhi_epi16(u, zero));
            o += 8;
            continue;
        }
        const V next =
            order16<Little>(_mm_loadu_si128(reinterpret_cast<const V*>(s + 2 * i + 2)));
        V first;
        V second;
        combine_pairs(u, next, high, first, second);
        _mm_store_si128(reinterpret_cast<V*>(code), first);
        _mm_store_si128(reinterpret_cast<V*>(code + 4), second);
        _mm_storeu_si128(reinterpret_cast<V*>(o), first);
        _mm_storeu_si128(reinterpret_cast<V*>(o + 4), second);
        // One bit a unit.
        unsigned lows = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, zero)));
        int dropped = 0;
        for (; lows != 0; lows &= lows - 1) {
            const int k = std::countr_zero(lows);
            ++dropped;
            const u32* from = code + k + 1;
            u32* to = o + k + 1 - dropped;
            _mm_storeu_si128(reinterpret_cast<V*>(to),
                             _mm_loadu_si128(reinterpret_cast<const V*>(from)));
            _mm_storeu_si128(reinterpret_cast<V*>(to + 4),
                             _mm_loadu_si128(reinterpret_cast<const V*>(from + 4)));
        }
        o += 8 - dropped;
    }
    out = o;
    return i;
}

std::size_t utf32_scan(const u8* s, std::size_t units, u32 mask, u32 tag, u32& any,
                       u32& surrogates) noexcept {
    const V masks = splat(mask);
    const V tags = splat(tag);
    V any_a = _mm_setzero_si128();
    V any_b = _mm_setzero_si128();
    V bad = _mm_setzero_si128();
    std::size_t i = 0;
    for (; units - i >= 8; i += 8) {
        const V a = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i));
        const V b = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i + 16));
        any_a = _mm_or_si128(any_a, a);
        any_b = _mm_or_si128(any_b, b);
        bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(a, masks), tags),
                                             _mm_cmpeq_epi32(_mm_and_si128(b, masks), tags)));
    }
    any |= or_lanes(_mm_or_si128(any_a, any_b));
    surrogates |= static_cast<u32>(_mm_movemask_epi8(bad));
    return i;
}

std::size_t utf32_swapped_to_u32(const u8* s, std::size_t units, u32* o) noexcept {
    std::size_t i = 0;
    for (; units - i >= 4; i += 4) {
        const V c = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i));
        _mm_storeu_si128(reinterpret_cast<V*>(o + i), swap32(c));
    }
    return i;
}

template std::size_t utf16_from_u32<false>(const u32*, std::size_t, u8*&) noexcept;
template std::size_t utf16_from_u32<true>(const u32*, std::size_t, u8*&) noexcept;
template std::size_t utf32_from_u32<false>(const u32*, std::size_t, u8*, u32&) noexcept;
template std::size_t utf32_from_u32<true>(const u32*, std::size_t, u8*, u32&) noexcept;
template std::size_t utf16_to_u32<false>(const u8*, std::size_t, u32*&) noexcept;
template std::size_t utf16_to_u32<true>(const u8*, std::size_t, u32*&) noexcept;

constinit const TextKernels kKernels = kernels();

}  // namespace bitloom::codec::text::sse2

#endif
