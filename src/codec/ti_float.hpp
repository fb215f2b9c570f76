// TI TMS320C3x/C4x floating point: the 32-bit short format and the 40-bit extended-precision
// register format, exponent byte first.
//
// f32: bits 31-24 exponent e (8-bit two's complement), bit 23 sign s, bits 22-0 fraction f.
// f40: bits 39-32 e, bit 31 s, bits 30-0 f.
// The mantissa is two's complement with an implied bit opposite to the sign: s = 0 gives
// 01.f * 2^e, s = 1 gives 10.f * 2^e = (-2 + 0.f) * 2^e. e = -128 is zero, whatever s and f.
// No -0, infinity or NaN.
#pragma once

#include <cstdint>

#include "codec/float_rounding.hpp"

namespace bitloom::codec {

// Round to nearest even on the two's-complement mantissa; out of range (or infinite) and NaN
// fail; values too small for the format, and -0.0, give the canonical zero (e = -128, s = f = 0).
EncodedFloat encode_ti_f32(double value) noexcept;
EncodedFloat encode_ti_f40(double value) noexcept;

// Exact. With the sign bit s and the fraction bits as a signed number, the mantissa is
// (signed fraction field) + 2^23 - s * 2^24 (f40: 2^31, 2^32), which puts the implied bit in.
inline double decode_ti_f32(std::uint32_t pattern) noexcept {
    const int exponent = static_cast<std::int8_t>(pattern >> 24);
    const std::int32_t low = static_cast<std::int32_t>(pattern << 8) >> 8;  // s and f, signed
    const std::int32_t sign = (pattern >> 23) & 1;
    const std::int32_t mantissa = low + (std::int32_t{1} << 23) - (sign << 24);
    const double value = static_cast<double>(mantissa) * pow2(exponent - 23);
    return choose(exponent == -128, 0.0, value);
}

inline double decode_ti_f40(std::uint64_t pattern) noexcept {
    const int exponent = static_cast<std::int8_t>((pattern >> 32) & 0xFF);
    const std::int64_t low = static_cast<std::int32_t>(pattern & 0xFFFFFFFF);
    const std::int64_t sign = (pattern >> 31) & 1;
    const std::int64_t mantissa = low + (std::int64_t{1} << 31) - (sign << 32);
    const double value = static_cast<double>(mantissa) * pow2(exponent - 31);
    return choose(exponent == -128, 0.0, value);
}

}  // namespace bitloom::codec
