#include "codec/unicode.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "codec/single_byte.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#define BITLOOM_SSE2 1  // several code points at a time where a scalar loop does not vectorise
#endif

// SSSE3 (byte shuffles) and AVX2 are not part of baseline x86-64: the routines that use them
// are compiled for them alone and chosen at run time, when the CPU has them (kSsse3, kAvx2).
#if BITLOOM_SSE2 && defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define BITLOOM_SSSE3 1
#define BITLOOM_TARGET_SSSE3 __attribute__((target("ssse3")))
#define BITLOOM_AVX2 1
#define BITLOOM_TARGET_AVX2 __attribute__((target("avx2,popcnt")))
#endif

namespace bitloom::codec {
namespace {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr bool kHostLittle = std::endian::native == std::endian::little;
constexpr u64 kHighBits8 = 0x8080808080808080ULL;  // the top bit of each of 8 bytes

// ---------------------------------------------------------------------------------------------
// Units of a byte order.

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

#if BITLOOM_SSE2
// Several code points at a time: SSE2 is part of x86-64, so these need no check of the CPU.
// Four-byte text is read as signed lanes, which is exact: every code point is below 2^31.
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
#endif

#if BITLOOM_SSSE3
// The instruction sets beyond baseline x86-64 that the routines may use. AVX2 is used only
// together with SSSE3: the AVX2 routines hand the rest of their input to the SSSE3 ones, and a
// CPU may report AVX2 without SSSE3 (virtual CPU models with masked flags do). BITLOOM_BASELINE
// in the environment (any non-empty value) keeps the codecs to baseline x86-64, so that the
// routines serving older CPUs can be tested on any machine. Chosen once, at load.
struct CpuSets {
    bool ssse3;
    bool avx2;
};

CpuSets detected_sets() noexcept {
    __builtin_cpu_init();
    return {__builtin_cpu_supports("ssse3") != 0,
            __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt")};
}

bool beyond_baseline() noexcept {
    const char* baseline = std::getenv("BITLOOM_BASELINE");
    return baseline == nullptr || *baseline == '\0';
}

CpuSets usable_sets(CpuSets cpu) noexcept {
    return {cpu.ssse3, cpu.ssse3 && cpu.avx2};
}

const CpuSets kAtLoad = beyond_baseline() ? usable_sets(detected_sets()) : CpuSets{false, false};
bool kSsse3 = kAtLoad.ssse3;
bool kAvx2 = kAtLoad.avx2;
#endif

}  // namespace

// For the tests alone: makes the text codecs of this module behave as on a CPU that reports
// just the instruction sets named in `cpu` (comma-separated among "ssse3", "avx2"; never more
// than this CPU has), or as chosen at load when `cpu` is null. Returns the name of the widest
// set then used ("sse2", "ssse3" or "avx2"), or null for an unknown name. Exported from the
// module's shared object, not a Python attribute: the tests reach it through ctypes.
extern "C" [[gnu::visibility("default")]] const char* bitloom_set_text_kernels(const char* cpu) {
#if BITLOOM_SSSE3
    CpuSets sets = kAtLoad;
    if (cpu != nullptr) {
        const CpuSets has = detected_sets();
        CpuSets named{false, false};
        for (const char* at = cpu; *at != '\0';) {
            const char* end = std::strchr(at, ',');
            const std::size_t length = end ? static_cast<std::size_t>(end - at) : std::strlen(at);
            if (length == 5 && std::strncmp(at, "ssse3", 5) == 0) {
                named.ssse3 = true;
            } else if (length == 4 && std::strncmp(at, "avx2", 4) == 0) {
                named.avx2 = true;
            } else if (length != 0) {
                return nullptr;
            }
            at += length + (end != nullptr);
        }
        sets = usable_sets({named.ssse3 && has.ssse3, named.avx2 && has.avx2});
    }
    kSsse3 = sets.ssse3;
    kAvx2 = sets.avx2;
    return kAvx2 ? "avx2" : kSsse3 ? "ssse3" : "sse2";
#else
    (void)cpu;
    return "sse2";
#endif
}

namespace {

#if BITLOOM_SSSE3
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
#endif

#if BITLOOM_AVX2
// UTF-8 eight code points at a time. Each code point's lead byte goes to the lowest byte of its
// lane and its continuation bytes (the 6-bit groups, most significant first, tagged 0x80) to
// the highest ones; a byte shuffle of each half then takes the lead byte and the last
// length - 1 bytes of each of its four lanes, in order. The shuffle and the number of bytes it
// yields come from a table indexed by the four lengths less one, two bits each.
constexpr ShuffleTable<256> kUtf8Quads =
    make_shuffles<256>([](unsigned lengths, unsigned lane, u8* offsets) -> unsigned {
        const unsigned length = (lengths >> (2 * lane) & 3) + 1;
        unsigned count = 0;
        offsets[count++] = 0;
        for (unsigned b = 5 - length; b < 4; ++b) offsets[count++] = static_cast<u8>(b);
        return count;
    });

using W = __m256i;

BITLOOM_TARGET_AVX2 inline W wide(u32 v) noexcept { return _mm256_set1_epi32(static_cast<int>(v)); }

// Eight code points `c` as UTF-8 at `o`: two 16-byte stores, the second where the bytes of the
// first four end. Returns the end of the bytes that count; surrogates are marked in `bad`.
BITLOOM_TARGET_AVX2 inline u8* utf8_octet(W c, u8* o, W& bad) noexcept {
    // The length less one: 0 to 3.
    const W longer = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_cmpgt_epi32(c, wide(0x7F)), _mm256_cmpgt_epi32(c, wide(0x7FF))),
        _mm256_cmpgt_epi32(c, wide(0xFFFF)));
    const W extra = _mm256_sub_epi32(_mm256_setzero_si256(), longer);
    bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(_mm256_and_si256(c, wide(0xFFFFF800)),
                                                  wide(0xD800)));
    const W shift = _mm256_permutevar8x32_epi32(_mm256_setr_epi32(0, 6, 12, 18, 0, 0, 0, 0), extra);
    const W tag =
        _mm256_permutevar8x32_epi32(_mm256_setr_epi32(0, 0xC0, 0xE0, 0xF0, 0, 0, 0, 0), extra);
    const W lead = _mm256_or_si256(_mm256_srlv_epi32(c, shift), tag);
    const W trail = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(_mm256_slli_epi32(c, 24), wide(0x3F000000)),
                        _mm256_and_si256(_mm256_slli_epi32(c, 10), wide(0x003F0000))),
        _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(c, 4), wide(0x00003F00)),
                        wide(0x80808000)));
    // The table index of each half: lane k's length less one at bits 2k.
    W index = _mm256_sllv_epi32(extra, _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6));
    index = _mm256_or_si256(index, _mm256_shuffle_epi32(index, 0x4E));
    index = _mm256_or_si256(index, _mm256_shuffle_epi32(index, 0xB1));
    const auto low = static_cast<unsigned>(_mm256_cvtsi256_si32(index));
    const auto high = static_cast<unsigned>(_mm256_extract_epi32(index, 4));
    const auto control_of = [](unsigned at) {
        return _mm_load_si128(reinterpret_cast<const V*>(kUtf8Quads.control[at]));
    };
    const W control =
        _mm256_inserti128_si256(_mm256_castsi128_si256(control_of(low)), control_of(high), 1);
    const W bytes = _mm256_shuffle_epi8(_mm256_or_si256(lead, trail), control);
    _mm_storeu_si128(reinterpret_cast<V*>(o), _mm256_castsi256_si128(bytes));
    o += kUtf8Quads.size[low];
    _mm_storeu_si128(reinterpret_cast<V*>(o), _mm256_extracti128_si256(bytes, 1));
    return o + kUtf8Quads.size[high];
}

// UTF-8 of two- or four-byte text in blocks of sixteen code points, into room for
// utf8_size_bound(); returns the code points done and moves `out` past their bytes.
// `surrogates` becomes nonzero when the blocks held one. The stores reach 32 bytes past the
// start of each eight: within the bound while at least twenty-four code points remain (each has
// room for three bytes at least).
template <class Unit>
BITLOOM_TARGET_AVX2 std::size_t utf8_blocks_avx2(const Unit* s, std::size_t n, u8*& out,
                                                u32& surrogates) noexcept {
    W bad = _mm256_setzero_si256();
    u8* o = out;
    std::size_t i = 0;
    for (; n - i >= 24; i += 16) {
        W a;
        W b;
        if constexpr (sizeof(Unit) == 2) {
            a = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const V*>(s + i)));
            b = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const V*>(s + i + 8)));
        } else {
            a = _mm256_loadu_si256(reinterpret_cast<const W*>(s + i));
            b = _mm256_loadu_si256(reinterpret_cast<const W*>(s + i + 8));
        }
        o = utf8_octet(a, o, bad);
        o = utf8_octet(b, o, bad);
    }
    surrogates = static_cast<u32>(_mm256_movemask_epi8(bad));
    out = o;
    return i;
}
#endif

// The code points above U+FFFF, which take two UTF-16 units each; with Check, `surrogates`
// becomes nonzero when the text holds a surrogate (the same pass reads every unit anyway).
template <bool Check>
std::size_t astral_count(const u32* s, std::size_t n, u32& surrogates) noexcept {
    std::size_t count = 0;
    u32 found = 0;
    std::size_t i = 0;
#if BITLOOM_SSE2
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
    found = static_cast<u32>(_mm_movemask_epi8(bad));
#endif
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

#if BITLOOM_SSE2
// Four code points, some above U+FFFF (set in `astral`, one bit per lane), as UTF-16: the four
// words of put_utf16_word are made at once, then stored one by one. Returns the end.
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
#endif

// UTF-16 of four-byte text in one pass, in the target order. Blocks of eight code points
// without one above U+FFFF are narrowed eight units at a time; the others go four or one at
// a time. More than eight must remain for a block, so that the spare bytes of the four-byte
// stores stay within the output.
template <bool Little>
void write_utf16_wide(const u32* s, std::size_t n, u8* o) noexcept {
    const u32* const end = s + n;
    while (end - s > 8) {
#if BITLOOM_SSE2
        const V a = load4(s);
        const V b = load4(s + 4);
        const int astral = _mm_movemask_ps(_mm_castsi128_ps(astral_lanes(a))) |
                           _mm_movemask_ps(_mm_castsi128_ps(astral_lanes(b))) << 4;
        if (astral == 0) {
            _mm_storeu_si128(reinterpret_cast<V*>(o), order16<Little>(narrow8(a, b)));
            o += 16;
        } else {
            o = utf16_quad<Little>(a, astral & 15, o);
            o = utf16_quad<Little>(b, astral >> 4, o);
        }
#else
        u32 any = 0;
        for (int k = 0; k < 8; ++k) any |= s[k];
        if (any <= 0xFFFF) {
            for (int k = 0; k < 8; ++k) store16<Little>(o + 2 * k, s[k]);
            o += 16;
        } else {
            for (int k = 0; k < 8; ++k) o = put_utf16_word<Little>(o, s[k]);
        }
#endif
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
#if BITLOOM_SSE2
        if constexpr (sizeof(Unit) == 4) {
            V bad = _mm_setzero_si128();
            for (; n - i >= 4; i += 4) {
                const V c = load4(s + i);
                if constexpr (Check) bad = _mm_or_si128(bad, surrogate_lanes(c));
                _mm_storeu_si128(reinterpret_cast<V*>(o + 4 * i), Little ? c : swap32(c));
            }
            surrogates = _mm_movemask_epi8(bad) != 0;
        }
#endif
        for (; i < n; ++i) {
            if constexpr (Check) surrogates |= surrogate(s[i]);
            store32<Little>(o + 4 * i, s[i]);
        }
    }
    return surrogates;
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

template <bool Little, bool Check>
u32 write_utf16(const TextView& text, u8* o) noexcept {
    return with_units(text, [&](const auto* s) {
        return write_utf16_from<Little, Check>(s, text.length, o);
    });
}

template <bool Little, bool Check>
u32 write_utf32(const TextView& text, u8* o) noexcept {
    return with_units(text, [&](const auto* s) {
        return write_utf32_from<Little, Check>(s, text.length, o);
    });
}

void write_narrow(const TextView& text, u8* o) noexcept {
    if (text.kind == 1) {
        if (text.length != 0) std::memcpy(o, text.data, text.length);
        return;
    }
    with_units(text, [&](const auto* s) {
        for (std::size_t i = 0; i < text.length; ++i) o[i] = static_cast<u8>(s[i]);
    });
}

void write_windows_1252(const TextView& text, u8* o) noexcept {
    with_units(text, [&](const auto* s) {
        for (std::size_t i = 0; i < text.length; ++i) {
            o[i] = static_cast<u8>(windows_1252_byte(s[i]));
        }
    });
}

EncodedText utf16_text(const TextView& text, ByteForm form, bool bom) noexcept {
    u32 unused;
    const std::size_t astral =
        text.kind == 4 ? astral_count<false>(units_of<u32>(text), text.length, unused) : 0;
    return {text, form, bom, (bom ? 2 : 0) + 2 * (text.length + astral)};
}

EncodedText utf32_text(const TextView& text, ByteForm form, bool bom) noexcept {
    return {text, form, bom, (bom ? 4 : 0) + 4 * text.length};
}

// ---------------------------------------------------------------------------------------------
// Decoding: validation and measuring.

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

// The checks below read each unit as the host does: in the opposite byte order the masks
// are mirrored instead of the units swapped, and the compiler vectorises every loop.
template <bool Little>
struct Utf16Masks {
    static constexpr bool kNative = Little == kHostLittle;
    static constexpr u16 kSurrogateMask = kNative ? 0xF800 : 0x00F8;
    static constexpr u16 kSurrogate = kNative ? 0xD800 : 0x00D8;
    static constexpr u16 kHalfMask = kNative ? 0xFC00 : 0x00FC;
    static constexpr u16 kHigh = kNative ? 0xD800 : 0x00D8;
    static constexpr u16 kLow = kNative ? 0xDC00 : 0x00DC;
};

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

#if BITLOOM_AVX2
template <bool Little>
BITLOOM_TARGET_AVX2 std::size_t count_pairs_avx2(const u8* s, std::size_t first,
                                                std::size_t units, u16& mismatched) noexcept {
    return count_pairs<Little>(s, first, units, mismatched);
}
#endif

template <bool Little>
bool scan_utf16(const u8* s, std::size_t units, DecodedText& out) noexcept {
    using M = Utf16Masks<Little>;
    const std::size_t first = scan_utf16_plain<Little>(s, units, out);
    if (first == units) return true;
    // The units before `first` hold no surrogate, so the pairing check starts there.
    u16 mismatched = ((raw16(s + 2 * first) & M::kHalfMask) == M::kLow) |
                     ((raw16(s + 2 * (units - 1)) & M::kHalfMask) == M::kHigh);
#if BITLOOM_AVX2
    const std::size_t pairs = kAvx2 ? count_pairs_avx2<Little>(s, first, units, mismatched)
                                    : count_pairs<Little>(s, first, units, mismatched);
#else
    const std::size_t pairs = count_pairs<Little>(s, first, units, mismatched);
#endif
    if (mismatched != 0) return false;
    out.length = units - pairs;
    out.max_char = 0x10FFFF;
    return true;
}

bool scan_utf16(ByteView bytes, bool little_endian, DecodedText& out) noexcept {
    return little_endian ? scan_utf16<true>(bytes.data, bytes.size / 2, out)
                         : scan_utf16<false>(bytes.data, bytes.size / 2, out);
}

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
    std::size_t i = 0;
#if BITLOOM_SSE2
    {
        const V mask = splat(kSurrogateMask);
        const V tag = splat(kSurrogate);
        V any_a = _mm_setzero_si128();
        V any_b = _mm_setzero_si128();
        V bad = _mm_setzero_si128();
        for (; units - i >= 8; i += 8) {
            const V a = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i));
            const V b = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i + 16));
            any_a = _mm_or_si128(any_a, a);
            any_b = _mm_or_si128(any_b, b);
            bad = _mm_or_si128(bad, _mm_or_si128(_mm_cmpeq_epi32(_mm_and_si128(a, mask), tag),
                                                 _mm_cmpeq_epi32(_mm_and_si128(b, mask), tag)));
        }
        any = or_lanes(_mm_or_si128(any_a, any_b));
        surrogates = static_cast<u32>(_mm_movemask_epi8(bad));
    }
#endif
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

[[gnu::cold, gnu::noinline]] CodecError utf32_error(u32 unit) {
    char text[48];
    std::snprintf(text, sizeof text, "Invalid UTF-32 codepoint: 0x%08X", unit);
    return value_error(text);
}

// ---------------------------------------------------------------------------------------------
// Decoding: writing code points (the input is known to be well-formed).

#if BITLOOM_AVX2
// UTF-8 checked 32 bytes at a time, by the classification of each pair of neighbouring bytes
// through three 16-entry tables (the high and low halves of the first byte, the high half of
// the second), whose entries are sets of the faults that the pair may show; a fault is a bit
// present in all three. The continuations that the third and fourth bytes of a sequence must be
// are checked against the lead bytes two and three places before. A block of ASCII only needs
// the block before to have ended with its last sequence complete.
namespace utf8_faults {
constexpr u8 kTooShort = 1 << 0;     // a lead byte not followed by a continuation
constexpr u8 kTooLong = 1 << 1;      // a continuation after ASCII
constexpr u8 kOverlong3 = 1 << 2;    // E0 80..9F
constexpr u8 kTooLarge = 1 << 3;     // F4 90..BF, F5..FF
constexpr u8 kSurrogate = 1 << 4;    // ED A0..BF
constexpr u8 kOverlong2 = 1 << 5;    // C0, C1
constexpr u8 kTooLarge1000 = 1 << 6; // F5..FF 80..8F
constexpr u8 kOverlong4 = 1 << 6;    // F0 80..8F
constexpr u8 kTwoConts = 1 << 7;     // a continuation after a continuation, unless the lead
                                     // byte before allows it (checked apart)
constexpr u8 kCarry = kTooShort | kTooLong | kTwoConts;  // whatever the first byte's low half
}  // namespace utf8_faults

BITLOOM_TARGET_AVX2 inline W table16(u8 const (&t)[16]) noexcept {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const V*>(t)));
}

// The bytes of `in` moved `N` places up, the last N bytes of `prev` coming in below.
template <int N>
BITLOOM_TARGET_AVX2 inline W bytes_before(W in, W prev) noexcept {
    return _mm256_alignr_epi8(in, _mm256_permute2x128_si256(prev, in, 0x21), 16 - N);
}

// The faults of a block of 32 bytes after the block `prev`.
BITLOOM_TARGET_AVX2 inline W utf8_block_faults(W in, W prev) noexcept {
    using namespace utf8_faults;
    static constexpr u8 kFirstHigh[16] = {
        kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
        kTwoConts, kTwoConts, kTwoConts, kTwoConts,
        kTooShort | kOverlong2,
        kTooShort,
        kTooShort | kOverlong3 | kSurrogate,
        kTooShort | kTooLarge | kTooLarge1000 | kOverlong4,
    };
    static constexpr u8 kFirstLow[16] = {
        kCarry | kOverlong3 | kOverlong2 | kOverlong4,
        kCarry | kOverlong2,
        kCarry,
        kCarry,
        kCarry | kTooLarge,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
        kCarry | kTooLarge | kTooLarge1000,
        kCarry | kTooLarge | kTooLarge1000,
    };
    static constexpr u8 kSecondHigh[16] = {
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
        kTooShort, kTooShort, kTooShort, kTooShort,
    };
    const W low_nibbles = _mm256_set1_epi8(0x0F);
    const W prev1 = bytes_before<1>(in, prev);
    const W first_high = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), low_nibbles);
    const W second_high = _mm256_and_si256(_mm256_srli_epi16(in, 4), low_nibbles);
    const W special = _mm256_and_si256(
        _mm256_and_si256(
            _mm256_shuffle_epi8(table16(kFirstHigh), first_high),
            _mm256_shuffle_epi8(table16(kFirstLow), _mm256_and_si256(prev1, low_nibbles))),
        _mm256_shuffle_epi8(table16(kSecondHigh), second_high));
    // Bytes that must be continuations, as the third or fourth byte of a sequence: their top
    // bit is set here, and kTwoConts was set for them in `special`.
    const W third = _mm256_subs_epu8(bytes_before<2>(in, prev), _mm256_set1_epi8(0xE0 - 0x80));
    const W fourth = _mm256_subs_epu8(bytes_before<3>(in, prev), _mm256_set1_epi8(0xF0 - 0x80));
    const W must = _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(-0x80));
    return _mm256_xor_si256(must, special);
}

// Nonzero when the block ends inside a sequence: a lead byte of four among its last three
// bytes, of three among its last two, or of two last.
BITLOOM_TARGET_AVX2 inline W utf8_unfinished(W in) noexcept {
    const W limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      static_cast<char>(0xEF), static_cast<char>(0xDF),
                                      static_cast<char>(0xBF));
    return _mm256_subs_epu8(in, limits);
}

struct Utf8Scan {
    W faults;
    W unfinished;  // of the block before
    W prev;        // the block before
    W top;         // the largest byte seen at each place
    std::size_t count = 0;  // start bytes
};

// One block of the scan; `valid` of its bytes belong to the input (the rest are zero).
BITLOOM_TARGET_AVX2 inline void scan_utf8_block(Utf8Scan& scan, W in, unsigned valid) noexcept {
    if (_mm256_movemask_epi8(in) == 0) {
        scan.faults = _mm256_or_si256(scan.faults, scan.unfinished);
        scan.unfinished = _mm256_setzero_si256();
        scan.count += valid;
    } else {
        scan.faults = _mm256_or_si256(scan.faults, utf8_block_faults(in, scan.prev));
        scan.unfinished = utf8_unfinished(in);
        scan.top = _mm256_max_epu8(scan.top, in);
        // Bytes above 0xBF (signed: above -0x41) and ASCII start a code point.
        auto starts = static_cast<u32>(
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(in, _mm256_set1_epi8(-0x41))));
        if (valid < 32) starts &= (u32{1} << valid) - 1;
        scan.count += static_cast<std::size_t>(__builtin_popcount(starts));
    }
    scan.prev = in;
}

// scan_utf8 in blocks: fills `out` and returns true when `s` is well-formed; false when it is
// not (scan_utf8 then finds where).
BITLOOM_TARGET_AVX2 bool scan_utf8_avx2(const u8* s, std::size_t n, DecodedText& out) noexcept {
    Utf8Scan scan{_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(),
                  _mm256_setzero_si256()};
    std::size_t i = 0;
    for (; n - i >= 32; i += 32) {
        scan_utf8_block(scan, _mm256_loadu_si256(reinterpret_cast<const W*>(s + i)), 32);
    }
    if (i < n) {
        alignas(32) u8 rest[32] = {};
        std::memcpy(rest, s + i, n - i);
        scan_utf8_block(scan, _mm256_load_si256(reinterpret_cast<const W*>(rest)),
                        static_cast<unsigned>(n - i));
    }
    const W faults = _mm256_or_si256(scan.faults, scan.unfinished);
    if (!_mm256_testz_si256(faults, faults)) return false;
    alignas(32) u8 tops[32];
    _mm256_store_si256(reinterpret_cast<W*>(tops), scan.top);
    u8 top_lead = 0;
    for (const u8 b : tops) top_lead = b > top_lead ? b : top_lead;
    out.form = CodeForm::Utf8;
    out.bytes = {s, n};
    out.length = scan.count;
    out.max_char = top_lead < 0x80    ? 0x7F
                   : top_lead <= 0xC3 ? 0xFF
                   : top_lead <= 0xEF ? 0xFFFF
                                      : 0x10FFFF;
    return true;
}

// For each set of start bytes among eight places (a byte), the places in order, three bits
// each, and their number in bits 24 and up.
struct StartPlaces {
    u32 packed[256];
};

constexpr StartPlaces make_start_places() noexcept {
    StartPlaces table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned count = 0;
        u32 packed = 0;
        for (unsigned place = 0; place < 8; ++place) {
            if ((mask >> place & 1) != 0) packed |= place << (3 * count++);
        }
        table.packed[mask] = packed | count << 24;
    }
    return table;
}

constexpr StartPlaces kStartPlaces = make_start_places();

// Well-formed UTF-8 to code points in blocks of 32 bytes: the code point that would start at
// every byte is made at once (its bytes gathered into a lane, most significant first, their
// bits joined by two multiply-adds and the lane shifted and masked by the length its first
// byte tells), and those at the start bytes are kept. Returns the bytes done (the next may be
// continuations of a code point already written) and moves `out` past the code points. Each
// eight places store eight code points: within the text's length while 64 bytes remain.
template <class Out>
BITLOOM_TARGET_AVX2 std::size_t utf8_blocks_to_avx2(const u8* s, std::size_t n,
                                                   Out*& out) noexcept {
    const W gather = _mm256_setr_epi8(3, 2, 1, 0, 4, 3, 2, 1, 5, 4, 3, 2, 6, 5, 4, 3,  //
                                      7, 6, 5, 4, 8, 7, 6, 5, 9, 8, 7, 6, 10, 9, 8, 7);
    // The bytes after the first by the high half of the first byte (continuations: any).
    static constexpr u8 kExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3};
    const W extra_of = table16(kExtra);
    const W shifts = _mm256_setr_epi32(18, 12, 6, 0, 0, 0, 0, 0);
    const W masks = _mm256_setr_epi32(0x7F, 0x7FF, 0xFFFF, 0x1FFFFF, 0, 0, 0, 0);
    const W places = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
    Out* o = out;
    std::size_t i = 0;
    for (; n - i >= 64; i += 32) {
        const W in = _mm256_loadu_si256(reinterpret_cast<const W*>(s + i));
        const auto starts = static_cast<u32>(
            _mm256_movemask_epi8(_mm256_cmpgt_epi8(in, _mm256_set1_epi8(-0x41))));
        for (unsigned part = 0; part < 4; ++part) {
            const u8* at = s + i + 8 * part;
            const W bytes =
                _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const V*>(at)));
            // Lane k: the bytes at k to k + 3, the first highest; its first byte's low seven
            // bits and the others' low six, joined into 25 bits, then shifted down past the
            // bytes after the sequence and masked to the bits of its length.
            const W w = _mm256_shuffle_epi8(bytes, gather);
            const W groups = _mm256_and_si256(w, wide(0x7F3F3F3F));
            const W bits = _mm256_madd_epi16(
                _mm256_maddubs_epi16(groups, _mm256_set1_epi16(0x4001)), wide(0x10000001));
            const W extra = _mm256_shuffle_epi8(extra_of, _mm256_srli_epi32(w, 28));
            const W shift = _mm256_permutevar8x32_epi32(shifts, extra);
            const W code = _mm256_and_si256(_mm256_srlv_epi32(bits, shift),
                                            _mm256_permutevar8x32_epi32(masks, extra));
            const u32 packed = kStartPlaces.packed[starts >> (8 * part) & 0xFF];
            const W order = _mm256_and_si256(_mm256_srlv_epi32(wide(packed), places), wide(7));
            const W kept = _mm256_permutevar8x32_epi32(code, order);
            if constexpr (sizeof(Out) == 4) {
                _mm256_storeu_si256(reinterpret_cast<W*>(o), kept);
            } else {
                const V units = _mm256_castsi256_si128(
                    _mm256_permute4x64_epi64(_mm256_packus_epi32(kept, kept), 0x08));
                if constexpr (sizeof(Out) == 2) {
                    _mm_storeu_si128(reinterpret_cast<V*>(o), units);
                } else {
                    _mm_storel_epi64(reinterpret_cast<V*>(o), _mm_packus_epi16(units, units));
                }
            }
            o += packed >> 24;
        }
    }
    out = o;
    return i;
}
#endif

template <class Out>
void utf8_to(const u8* s, std::size_t n, Out* o) noexcept {
    std::size_t i = 0;
#if BITLOOM_AVX2
    if (kAvx2) {
        i = utf8_blocks_to_avx2(s, n, o);
        while (i < n && (s[i] & 0xC0) == 0x80) ++i;  // the rest of a code point already written
    }
#endif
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

#if BITLOOM_SSE2
// The blocks of utf16_to for four-byte output, eight units at a time; each returns the units it
// did and moves `out` past their code points. A block's code points are made at once, a high
// surrogate combined with the unit after it (which may be the first of the next block), and
// the places of the low surrogates are then closed up. Each block reads one unit past its end.

// The code points of eight units `u` (host order) whose next units are `next`, where `high`
// marks the high surrogates: the first four in `first`, the others in `second`. Both halves of
// each code point are made in 16-bit lanes: a pair's low half is the high surrogate's low six
// bits over the low surrogate's ten, its high half one more than the high surrogate's bits 6
// to 9, that is (high >> 6) - 0x35F.
inline void combine_pairs(V u, V next, V high, V& first, V& second) noexcept {
    const V pair_low =
        _mm_or_si128(_mm_slli_epi16(u, 10), _mm_and_si128(next, _mm_set1_epi16(0x3FF)));
    const V low = _mm_or_si128(_mm_and_si128(high, pair_low), _mm_andnot_si128(high, u));
    const V top =
        _mm_and_si128(high, _mm_sub_epi16(_mm_srli_epi16(u, 6), _mm_set1_epi16(0x35F)));
    first = _mm_unpacklo_epi16(low, top);
    second = _mm_unpackhi_epi16(low, top);
}

// SSE2: a block without surrogates is widened as it is. In one with, every code point is
// stored, then for each low surrogate the code points after it are stored again one place
// further down, over it. The stores reach up to fifteen code points past the block's start: at
// least twenty-four units follow it, whose code points take at least sixteen places.
template <bool Little>
std::size_t utf16_blocks_sse2(const u8* s, std::size_t units, u32*& out) noexcept {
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
#endif

#if BITLOOM_SSSE3
// SSSE3, without branches: each half of the block is closed up over its low surrogates by one
// byte shuffle, and stored. The stores reach eight code points past the block's start: at least
// sixteen units follow it, whose code points take at least eight places (a low surrogate
// first belongs to the block before).
template <bool Little>
BITLOOM_TARGET_SSSE3 std::size_t utf16_blocks_ssse3(const u8* s, std::size_t units,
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
#endif

#if BITLOOM_AVX2
// Stores the lanes of `code` set in the eight bits of `kept`, in order, at `o` (all eight lanes
// are stored); returns the end of those kept.
BITLOOM_TARGET_AVX2 inline u32* store_kept(W code, u32 kept, u32* o) noexcept {
    const u32 packed = kStartPlaces.packed[kept];
    const W order = _mm256_and_si256(
        _mm256_srlv_epi32(wide(packed), _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21)), wide(7));
    _mm256_storeu_si256(reinterpret_cast<W*>(o), _mm256_permutevar8x32_epi32(code, order));
    return o + (packed >> 24);
}

// AVX2, sixteen units at a time: the code points of each eight, put in order, are closed up
// over their low surrogates by a lane permutation (the places of the units kept, from the table
// of the UTF-8 decoder). The stores reach eight code points past the start of each eight: at
// least 32 units follow the block's start.
template <bool Little>
BITLOOM_TARGET_AVX2 std::size_t utf16_blocks_avx2(const u8* s, std::size_t units,
                                                 u32*& out) noexcept {
    const W swap = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14,  //
                                    1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
    const W half_mask = _mm256_set1_epi16(-0x400);  // 0xFC00
    const W high_tag = _mm256_set1_epi16(-0x2800);  // 0xD800
    const W low_tag = _mm256_set1_epi16(-0x2400);   // 0xDC00
    u32* o = out;
    std::size_t i = 0;
    for (; units - i >= 32; i += 16) {
        W u = _mm256_loadu_si256(reinterpret_cast<const W*>(s + 2 * i));
        W next = _mm256_loadu_si256(reinterpret_cast<const W*>(s + 2 * i + 2));
        if constexpr (!Little) {
            u = _mm256_shuffle_epi8(u, swap);
            next = _mm256_shuffle_epi8(next, swap);
        }
        const W half = _mm256_and_si256(u, half_mask);
        const W high = _mm256_cmpeq_epi16(half, high_tag);
        const W low = _mm256_cmpeq_epi16(half, low_tag);
        // As combine_pairs.
        const W pair_low = _mm256_or_si256(_mm256_slli_epi16(u, 10),
                                           _mm256_and_si256(next, _mm256_set1_epi16(0x3FF)));
        const W bottom = _mm256_blendv_epi8(u, pair_low, high);
        const W top = _mm256_and_si256(
            high, _mm256_sub_epi16(_mm256_srli_epi16(u, 6), _mm256_set1_epi16(0x35F)));
        // Units 0-3 and 8-11, then 4-7 and 12-15; put in order.
        const W a = _mm256_unpacklo_epi16(bottom, top);
        const W b = _mm256_unpackhi_epi16(bottom, top);
        const auto lows = static_cast<u32>(
            _mm256_movemask_epi8(_mm256_packs_epi16(low, _mm256_setzero_si256())));
        o = store_kept(_mm256_permute2x128_si256(a, b, 0x20), ~lows & 0xFF, o);
        o = store_kept(_mm256_permute2x128_si256(a, b, 0x31), ~lows >> 16 & 0xFF, o);
    }
    out = o;
    return i;
}
#endif

template <bool Little, class Out>
void utf16_to(const u8* s, std::size_t units, Out* o) noexcept {
    if constexpr (sizeof(Out) == 2 && Little == kHostLittle) {
        // Two bytes per code point means no surrogate pairs: the units are the code points.
        std::memcpy(o, s, units * 2);
    } else if constexpr (sizeof(Out) < 4) {
        for (std::size_t i = 0; i < units; ++i) o[i] = static_cast<Out>(load16<Little>(s + 2 * i));
    } else {
        if (units == 0) return;
        std::size_t i = 0;
#if BITLOOM_SSSE3
        // The AVX2 blocks leave a shorter rest to the SSSE3 ones (never to SSE2's: AVX2 is used
        // only with SSSE3), which continue where they stopped.
        if (kAvx2) i = utf16_blocks_avx2<Little>(s, units, o);
        if (kSsse3) {
            i += utf16_blocks_ssse3<Little>(s + 2 * i, units - i, o);
        } else {
            i += utf16_blocks_sse2<Little>(s + 2 * i, units - i, o);
        }
#elif BITLOOM_SSE2
        i = utf16_blocks_sse2<Little>(s, units, o);
#endif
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

#if BITLOOM_SSSE3
// Units of the opposite byte order to code points, four at a time; returns the units done.
BITLOOM_TARGET_SSSE3 std::size_t utf32_swapped_ssse3(const u8* s, std::size_t units,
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
#endif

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
        std::size_t i = 0;
#if BITLOOM_SSSE3
        if (kSsse3) {
            i = utf32_swapped_ssse3(s, units, o);
        } else
#endif
        {
#if BITLOOM_SSE2
            for (; units - i >= 4; i += 4) {
                const V c = _mm_loadu_si128(reinterpret_cast<const V*>(s + 4 * i));
                _mm_storeu_si128(reinterpret_cast<V*>(o + i), swap32(c));
            }
#endif
        }
        for (; i < units; ++i) o[i] = load32<Little>(s + 4 * i);
    }
}

template <class Out>
void write_as(const DecodedText& d, Out* o) noexcept {
    const u8* s = d.bytes.data;
    const std::size_t n = d.bytes.size;
    switch (d.form) {
        case CodeForm::Latin1:
            if constexpr (sizeof(Out) == 1) {
                if (n != 0) std::memcpy(o, s, n);
            } else {
                for (std::size_t i = 0; i < n; ++i) o[i] = s[i];
            }
            break;
        case CodeForm::Windows1252:
            // Text within Latin-1 has none of the bytes that the index maps elsewhere.
            if (sizeof(Out) == 1 && d.max_char <= 0xFF) {
                if (n != 0) std::memcpy(o, s, n);
                break;
            }
            for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<Out>(kWindows1252[s[i]]);
            break;
        case CodeForm::Utf8:
            if (sizeof(Out) == 1 && d.max_char <= 0x7F) {
                if (n != 0) std::memcpy(o, s, n);  // ASCII is its own UTF-8 form
            } else {
                utf8_to(s, n, o);
            }
            break;
        case CodeForm::Utf16Be: utf16_to<false>(s, n / 2, o); break;
        case CodeForm::Utf16Le: utf16_to<true>(s, n / 2, o); break;
        case CodeForm::Utf32Be: utf32_to<false>(s, n / 4, o); break;
        case CodeForm::Utf32Le: utf32_to<true>(s, n / 4, o); break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void append_utf8(std::string& out, char32_t c) {
    u8 buffer[4];
    const u32 one = c;
    write_utf8_from(&one, 1, buffer);
    out.append(reinterpret_cast<const char*>(buffer), utf8_size_of(&one, 1));
}

// The bytes of UTF-16 and UTF-32 forms, the byte order mark first; returns nonzero when Check
// found a surrogate.
template <bool Check>
u32 write_unicode(const EncodedText& e, u8* o) noexcept {
    const TextView& text = e.text;
    switch (e.form) {
        case ByteForm::Utf16Be:
            if (e.bom) *o++ = 0xFE, *o++ = 0xFF;
            return write_utf16<false, Check>(text, o);
        case ByteForm::Utf16Le:
            if (e.bom) *o++ = 0xFF, *o++ = 0xFE;
            return write_utf16<true, Check>(text, o);
        case ByteForm::Utf32Be:
            if (e.bom) store32<false>(o, 0xFEFF), o += 4;
            return write_utf32<false, Check>(text, o);
        case ByteForm::Utf32Le:
            if (e.bom) store32<true>(o, 0xFEFF), o += 4;
            return write_utf32<true, Check>(text, o);
        default: return 0;
    }
}

void write_bytes(const EncodedText& e, u8* o) noexcept {
    const TextView& text = e.text;
    switch (e.form) {
        case ByteForm::Utf8:
            with_units(text, [&](const auto* s) { write_utf8_from(s, text.length, o); });
            break;
        case ByteForm::Narrow: write_narrow(text, o); break;
        case ByteForm::Windows1252: write_windows_1252(text, o); break;
        default: write_unicode<false>(e, o); break;
    }
}

bool measure_checked(const TextView& text, ByteForm form, bool bom, EncodedText& out) noexcept {
    const bool utf16 = form == ByteForm::Utf16Be || form == ByteForm::Utf16Le;
    std::size_t units = text.length;
    if (utf16 && text.kind == 4) {
        // Counting reads every code point: the check comes with it.
        u32 surrogates;
        units += astral_count<true>(units_of<u32>(text), text.length, surrogates);
        if (surrogates != 0) return false;
    }
    out = {text, form, bom, utf16 ? (bom ? 2 : 0) + 2 * units : (bom ? 4 : 0) + 4 * units};
    return true;
}

bool write_bytes_checked(const EncodedText& encoded, u8* out) noexcept {
    const bool utf16 = encoded.form == ByteForm::Utf16Be || encoded.form == ByteForm::Utf16Le;
    if (encoded.text.kind == 1 || (utf16 && encoded.text.kind == 4)) {
        // No surrogate in one-byte text; four-byte text to UTF-16 was checked when measured.
        write_unicode<false>(encoded, out);
        return true;
    }
    return write_unicode<true>(encoded, out) == 0;
}

void write_code_points(const DecodedText& decoded, void* out, unsigned kind) noexcept {
    switch (kind) {
        case 1: write_as(decoded, static_cast<u8*>(out)); break;
        case 2: write_as(decoded, static_cast<u16*>(out)); break;
        default: write_as(decoded, static_cast<u32*>(out)); break;
    }
}

EncodedText encode_utf8(const TextView& text) noexcept {
    std::size_t size = text.length;
    if (!text.ascii) {
        with_units(text, [&](const auto* s) { size = utf8_size_of(s, text.length); });
    }
    return {text, ByteForm::Utf8, false, size};
}

std::size_t utf8_size_bound(const TextView& text) noexcept {
    if (text.ascii) return text.length;
    return text.length * (text.kind == 1 ? 2 : text.kind == 2 ? 3 : 4);
}

namespace {

// UTF-8 into room for utf8_size_bound(); returns the end of the bytes. With Check, `surrogates`
// becomes nonzero when the text holds a surrogate.
template <bool Check, class Unit>
u8* write_utf8_bounded(const Unit* s, std::size_t n, u8* o, u32& surrogates) noexcept {
    std::size_t i = 0;
    surrogates = 0;
#if BITLOOM_AVX2
    if constexpr (sizeof(Unit) > 1) {
        if (kAvx2) i = utf8_blocks_avx2(s, n, o, surrogates);
    }
#endif
    if constexpr (Check) {
        Unit found = 0;
        for (std::size_t k = i; k < n; ++k) found |= surrogate(s[k]);
        surrogates |= found;
    }
    return write_utf8_from(s + i, n - i, o);
}

}  // namespace

std::size_t write_utf8(const TextView& text, u8* out) noexcept {
    u8* end = out;
    u32 unused;
    with_units(text, [&](const auto* s) {
        end = write_utf8_bounded<false>(s, text.length, out, unused);
    });
    return static_cast<std::size_t>(end - out);
}

bool utf8_in_blocks() noexcept {
#if BITLOOM_AVX2
    return kAvx2;
#else
    return false;
#endif
}

bool write_utf8_checked(const TextView& text, u8* out, std::size_t& size) noexcept {
    u8* end = out;
    u32 surrogates;
    with_units(text, [&](const auto* s) {
        end = write_utf8_bounded<true>(s, text.length, out, surrogates);
    });
    size = static_cast<std::size_t>(end - out);
    return surrogates == 0;
}

EncodedText encode_utf16(const TextView& text) noexcept {
    return utf16_text(text, ByteForm::Utf16Be, true);
}
EncodedText encode_utf16be(const TextView& text) noexcept {
    return utf16_text(text, ByteForm::Utf16Be, false);
}
EncodedText encode_utf16le(const TextView& text) noexcept {
    return utf16_text(text, ByteForm::Utf16Le, false);
}
EncodedText encode_utf32(const TextView& text) noexcept {
    return utf32_text(text, ByteForm::Utf32Be, true);
}
EncodedText encode_utf32be(const TextView& text) noexcept {
    return utf32_text(text, ByteForm::Utf32Be, false);
}
EncodedText encode_utf32le(const TextView& text) noexcept {
    return utf32_text(text, ByteForm::Utf32Le, false);
}

bool measure_utf8(ByteView bytes, DecodedText& out) noexcept {
    Utf8Fault fault;
    return scan_utf8(bytes.data, bytes.size, out, fault);
}

bool measure_utf16(ByteView bytes, bool little_endian, DecodedText& out) noexcept {
    if (bytes.size % 2 != 0) return false;
    return scan_utf16(bytes, little_endian, out);
}

Result<DecodedText> decode_utf8(ByteView bytes) {
    DecodedText out;
#if BITLOOM_AVX2
    if (kAvx2 && scan_utf8_avx2(bytes.data, bytes.size, out)) return out;
#endif
    Utf8Fault fault;
    if (!scan_utf8(bytes.data, bytes.size, out, fault)) [[unlikely]] return utf8_error(fault);
    return out;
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

}  // namespace bitloom::codec
