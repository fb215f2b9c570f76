// The kernels of the x86 instruction sets (one file each) and their implementation objects.
// Each object takes the routines of the sets below it where it has none of its own; which
// object runs on which CPU is decided in kernels.cpp alone.
#pragma once

#if defined(__x86_64__) && defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
#define BITLOOM_X86 1

#include <cstddef>

#include "codec/text/kernels.hpp"
#include "codec/text/plain_kernels.hpp"
#include "codec/text/units.hpp"

// Routines of the sets beyond the baseline are compiled for their set alone, declarations
// included.
#define BITLOOM_TARGET_SSSE3 __attribute__((target("ssse3")))
#define BITLOOM_TARGET_AVX2 __attribute__((target("avx2,popcnt")))

namespace bitloom::codec::text {

namespace sse2 {
std::size_t count_astral(const u32* s, std::size_t n, bool check, std::size_t& astral,
                         u32& surrogates) noexcept;
template <bool Little>
std::size_t utf16_from_u32(const u32* s, std::size_t n, u8*& out) noexcept;
template <bool Little>
std::size_t utf32_from_u32(const u32* s, std::size_t n, u8* out, u32& surrogates) noexcept;
template <bool Little>
std::size_t utf16_to_u32(const u8* s, std::size_t units, u32*& out) noexcept;
std::size_t utf32_scan(const u8* s, std::size_t units, u32 mask, u32 tag, u32& any,
                       u32& surrogates) noexcept;
std::size_t utf32_swapped_to_u32(const u8* s, std::size_t units, u32* out) noexcept;

constexpr TextKernels kernels() noexcept {
    return {
        .name = "sse2",
        .utf8_blocks = false,
        .utf8_from_u16 = plain::no_utf8_blocks<u16>,
        .utf8_from_u32 = plain::no_utf8_blocks<u32>,
        .count_astral = count_astral,
        .utf16_from_u32 = {utf16_from_u32<false>, utf16_from_u32<true>},
        .utf32_from_u32 = {utf32_from_u32<false>, utf32_from_u32<true>},
        .scan_utf8 = plain::no_utf8_scan,
        .utf8_to_u8 = plain::no_blocks<u8, u8>,
        .utf8_to_u16 = plain::no_blocks<u8, u16>,
        .utf8_to_u32 = plain::no_blocks<u8, u32>,
        .utf16_pairs = {plain::utf16_pairs<false>, plain::utf16_pairs<true>},
        .utf16_to_u32 = {utf16_to_u32<false>, utf16_to_u32<true>},
        .utf32_scan = utf32_scan,
        .utf32_swapped_to_u32 = utf32_swapped_to_u32,
    };
}
extern const TextKernels kKernels;
}  // namespace sse2

namespace ssse3 {
template <bool Little>
BITLOOM_TARGET_SSSE3 std::size_t utf16_to_u32(const u8* s, std::size_t units,
                                              u32*& out) noexcept;
BITLOOM_TARGET_SSSE3 std::size_t utf32_swapped_to_u32(const u8* s, std::size_t units,
                                                      u32* out) noexcept;

constexpr TextKernels kernels() noexcept {
    TextKernels kernels = sse2::kernels();
    kernels.name = "ssse3";
    kernels.utf16_to_u32[0] = utf16_to_u32<false>;
    kernels.utf16_to_u32[1] = utf16_to_u32<true>;
    kernels.utf32_swapped_to_u32 = utf32_swapped_to_u32;
    return kernels;
}
extern const TextKernels kKernels;
}  // namespace ssse3

namespace avx2 {
extern const TextKernels kKernels;
}  // namespace avx2

}  // namespace bitloom::codec::text

#endif
