// The AVX2 kernels of the text codecs, compiled for AVX2 (with POPCNT) alone, and the
// implementation object of AVX2: SSSE3's and SSE2's routines where it has none of its own.
// The object is used only on CPUs with SSSE3 too (kernels.cpp): its UTF-16 decoder hands the
// rest of its input to SSSE3's.
#include "codec/text/x86/x86.hpp"

#if BITLOOM_X86

#include "codec/text/x86/simd.hpp"

namespace bitloom::codec::text::avx2 {
namespace {

using W = __m256i;

BITLOOM_TARGET_AVX2 inline W wide(u32 v) noexcept { return _mm256_set1_epi32(static_cast<int>(v)); }

// ---------------------------------------------------------------------------------------------
// Encoding.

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

// ---------------------------------------------------------------------------------------------
// Decoding.

template <bool Little>
BITLOOM_TARGET_AVX2 std::size_t utf16_pairs(const u8* s, std::size_t first, std::size_t units,
                                           u16& mismatched) noexcept {
    return count_pairs<Little>(s, first, units, mismatched);
}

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

// The AVX2 blocks, then SSSE3's shorter ones from where they stopped (this object runs only
// on CPUs with SSSE3).
template <bool Little>
BITLOOM_TARGET_AVX2 std::size_t utf16_to_u32(const u8* s, std::size_t units, u32*& out) noexcept {
    const std::size_t done = utf16_blocks_avx2<Little>(s, units, out);
    return done + ssse3::utf16_to_u32<Little>(s + 2 * done, units - done, out);
}

}  // namespace

constinit const TextKernels kKernels = [] {
    TextKernels kernels = ssse3::kernels();
    kernels.name = "avx2";
    kernels.utf8_blocks = true;
    kernels.utf8_from_u16 = utf8_blocks_avx2<u16>;
    kernels.utf8_from_u32 = utf8_blocks_avx2<u32>;
    kernels.scan_utf8 = scan_utf8_avx2;
    kernels.utf8_to_u8 = utf8_blocks_to_avx2<u8>;
    kernels.utf8_to_u16 = utf8_blocks_to_avx2<u16>;
    kernels.utf8_to_u32 = utf8_blocks_to_avx2<u32>;
    kernels.utf16_pairs[0] = utf16_pairs<false>;
    kernels.utf16_pairs[1] = utf16_pairs<true>;
    kernels.utf16_to_u32[0] = utf16_to_u32<false>;
    kernels.utf16_to_u32[1] = utf16_to_u32<true>;
    return kernels;
}();

}  // namespace bitloom::codec::text::avx2

#endif
