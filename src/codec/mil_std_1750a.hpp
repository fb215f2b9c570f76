// MIL-STD-1750A floating point, 32-bit (single) and 48-bit (extended precision).
//
// f32: bits 31-8 mantissa M, 24-bit two's complement with the binary point after the sign;
// bits 7-0 exponent E, 8-bit two's complement; value M * 2^(E-23).
// f48: bits 47-24 the sign and the 23 high mantissa bits, bits 23-16 E, bits 15-0 the 16 low
// mantissa bits; M is the 40-bit two's complement (high << 16) | low, value M * 2^(E-39).
// Zero is all bits zero; there is no -0, infinity or NaN. Normalised mantissas have their two
// top bits different; unnormalised patterns are read arithmetically.
#pragma once

#include <cstdint>

#include "codec/float_rounding.hpp"

namespace bitloom::codec {

// Round to nearest even on the two's-complement mantissa; out of range (or infinite) and NaN
// fail; values below the smallest normalised magnitude, and -0.0, give the zero pattern.
EncodedFloat encode_mil_std_1750a_f32(double value) noexcept;
EncodedFloat encode_mil_std_1750a_f48(double value) noexcept;

// Exact. The mantissa and exponent are sign-extended by arithmetic shifts; every term is a
// binary64 number, so the product is the value.
inline double decode_mil_std_1750a_f32(std::uint32_t pattern) noexcept {
    const std::int32_t mantissa = static_cast<std::int32_t>(pattern) >> 8;
    const int exponent = static_cast<std::int8_t>(pattern & 0xFF);
    return static_cast<double>(mantissa) * pow2(exponent - 23);
}

inline double decode_mil_std_1750a_f48(std::uint64_t pattern) noexcept {
    const std::uint64_t joined = ((pattern >> 24) & 0xFFFFFF) << 16 | (pattern & 0xFFFF);
    const std::int64_t mantissa = static_cast<std::int64_t>(joined << 24) >> 24;
    const int exponent = static_cast<std::int8_t>((pattern >> 16) & 0xFF);
    return static_cast<double>(mantissa) * pow2(exponent - 39);
}

}  // namespace bitloom::codec
