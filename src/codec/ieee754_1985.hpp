// IEEE 754-1985 single, double and x87 double-extended (80-bit) patterns, and the binary128
// conversions of a binary64 value, which round the same way as the 80-bit ones (both have a
// 15-bit exponent of bias 16383). None of these conversions fails: overflow gives an infinity
// and a NaN stays a NaN.
//
// x87 double extended: bit 79 sign, bits 78-64 exponent E, bit 63 the explicit integer bit J,
// bits 62-0 the fraction (bit 62 the quiet bit of a NaN). Patterns a 387 or later rejects as
// operands (unnormals, pseudo-infinities, pseudo-NaNs) decode as the x87 turns them into a
// binary64: the indefinite NaN.
#pragma once

#include <bit>
#include <cstdint>

#include "codec/float_rounding.hpp"

namespace bitloom::codec {

// Round to nearest even with gradual underflow; overflow to infinity; a NaN becomes the quiet
// NaN of its sign with the top 22 bits of its payload.
std::uint32_t encode_ieee754_1985_f32(double value) noexcept;
inline std::uint64_t encode_ieee754_1985_f64(double value) noexcept {
    return std::bit_cast<std::uint64_t>(value);
}
// Exact: binary64 subnormals become normal numbers; a NaN is made quiet, its payload kept.
u128 encode_ieee754_1985_f80(double value) noexcept;
// Exact: the exponent rebiased, the fraction left-aligned, subnormals normalised, NaN payload
// kept as it is.
u128 encode_ieee754_f128_exact(double value) noexcept;

// Exact widening; a NaN becomes a quiet NaN of its sign, its payload at the top of the fraction.
inline double decode_ieee754_1985_f32(std::uint32_t pattern) noexcept {
    const std::uint64_t sign = pattern >> 31;
    const std::uint32_t fraction = pattern & 0x7FFFFF;
    const bool nan = (pattern & 0x7F800000) == 0x7F800000 && fraction != 0;
    const double quiet_nan = std::bit_cast<double>((sign << 63) | kQuietNaNBits |
                                                   (std::uint64_t{fraction} << 29));
    return choose(nan, quiet_nan, static_cast<double>(std::bit_cast<float>(pattern)));
}

inline double decode_ieee754_1985_f64(std::uint64_t pattern) noexcept {
    return std::bit_cast<double>(pattern);
}

inline constexpr std::uint64_t kIndefiniteNaNBits = 0xFFF8000000000000;

// Rounded to nearest even once, with gradual underflow and overflow to infinity.
inline double decode_ieee754_1985_f80(u128 pattern) noexcept {
    const auto significand = static_cast<std::uint64_t>(pattern);
    const auto exponent = static_cast<int>((pattern >> 64) & 0x7FFF);
    const auto sign = static_cast<std::uint64_t>(pattern >> 79) & 1;
    const bool integer_bit = significand >> 63 != 0;
    if (exponent == 0x7FFF) {
        if (!integer_bit) return std::bit_cast<double>(kIndefiniteNaNBits);
        const std::uint64_t fraction = significand & ~(std::uint64_t{1} << 63);
        if (fraction == 0) return with_sign(std::numeric_limits<double>::infinity(), sign);
        return std::bit_cast<double>((sign << 63) | kQuietNaNBits | (fraction >> 11));
    }
    // Denormals and pseudo-denormals lie below 2^-16381, far below binary64's range.
    if (exponent == 0) return with_sign(0.0, sign);
    if (!integer_bit) return std::bit_cast<double>(kIndefiniteNaNBits);  // an unnormal
    return round_to_binary64(sign != 0, significand, exponent - 16383 - 63);
}

// binary128 -> binary64, rounded to nearest even once; a NaN keeps its sign and the top of its
// payload and is made quiet.
inline double decode_ieee754_f128_rounded(u128 pattern) noexcept {
    constexpr u128 kFractionMask = (u128{1} << 112) - 1;
    const u128 fraction = pattern & kFractionMask;
    const auto exponent = static_cast<int>((pattern >> 112) & 0x7FFF);
    const auto sign = static_cast<std::uint64_t>(pattern >> 127);
    if (exponent == 0x7FFF) {
        if (fraction == 0) return with_sign(std::numeric_limits<double>::infinity(), sign);
        return std::bit_cast<double>((sign << 63) | kQuietNaNBits |
                                     static_cast<std::uint64_t>(fraction >> 60));
    }
    if (exponent == 0) {
        // Zero, or a subnormal far below binary64's range.
        return with_sign(0.0, sign);
    }
    return round_to_binary64(sign != 0, fraction | (u128{1} << 112), exponent - 16383 - 112);
}

}  // namespace bitloom::codec
