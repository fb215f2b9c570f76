// DEC VAX F_floating (32 bits) and D_floating (64 bits), in their logical bit order: the sign
// first, as a VAX word swap of memory gives it (memory order is the byte order "2143" or
// "21436587" of a field).
//
// F: bit 31 sign s, bits 30-23 exponent e (excess 128), bits 22-0 fraction f.
// D: bit 63 s, bits 62-55 e, bits 54-0 f.
// e != 0: (-1)^s * 0.1f * 2^(e-128), the hidden bit just after the binary point. e = 0 with
// s = 0 is zero whatever f ("dirty zero"); e = 0 with s = 1 is the reserved operand, read as
// NaN. No -0, infinity or denormal.
#pragma once

#include <cstdint>

#include "codec/float_rounding.hpp"

namespace bitloom::codec {

// Round to nearest even on the 24-bit (F) or 56-bit (D) significand; out of range (or
// infinite) and NaN fail; values below 2^-129, and -0.0, give the zero pattern.
EncodedFloat encode_dec_f32(double value) noexcept;
EncodedFloat encode_dec_f64(double value) noexcept;

// F is exact: the 24-bit significand times 2^(e-152).
inline double decode_dec_f32(std::uint32_t pattern) noexcept {
    const int exponent = static_cast<int>((pattern >> 23) & 0xFF);
    const std::uint32_t sign = pattern >> 31;
    const auto significand = static_cast<std::int32_t>((pattern & 0x7FFFFF) | 0x800000);
    const double value = with_sign(static_cast<double>(significand) * pow2(exponent - 152), sign);
    const double at_zero = std::bit_cast<double>(kQuietNaNBits & (std::uint64_t{0} - sign));
    return choose(exponent == 0, at_zero, value);
}

// D holds 56 significant bits: converting the significand to binary64 rounds it to nearest
// even, once; the scaling by 2^(e-184) is exact.
inline double decode_dec_f64(std::uint64_t pattern) noexcept {
    const int exponent = static_cast<int>((pattern >> 55) & 0xFF);
    const std::uint64_t sign = pattern >> 63;
    constexpr std::uint64_t kHidden = std::uint64_t{1} << 55;
    const auto significand = static_cast<std::int64_t>((pattern & (kHidden - 1)) | kHidden);
    const double value = with_sign(static_cast<double>(significand) * pow2(exponent - 184), sign);
    const double at_zero = std::bit_cast<double>(kQuietNaNBits & (std::uint64_t{0} - sign));
    return choose(exponent == 0, at_zero, value);
}

}  // namespace bitloom::codec
