// IEEE 754 binary16/32/64/128 bit patterns. A pattern is an unsigned integer whose most
// significant bit is the sign bit.
#pragma once

#include <cstdint>

#include "codec/error.hpp"

namespace bitloom::codec {

using u128 = unsigned __int128;

// binary32 -> binary16, round to nearest even; overflow to infinity; NaNs stay NaN, quiet.
std::uint16_t encode_ieee754_f16(float value) noexcept;
std::uint32_t encode_ieee754_f32(float value) noexcept;   // the binary32 bit image
std::uint64_t encode_ieee754_f64(double value) noexcept;  // the binary64 bit image
// Always fails with NotImplementedError "IEEE 754 f128 encoding not yet implemented".
CodecError encode_ieee754_f128();

// Only the low 16 (32) bits of the field value are used.
double decode_ieee754_f16(std::uint64_t value) noexcept;
double decode_ieee754_f32(std::uint64_t value) noexcept;
double decode_ieee754_f64(std::uint64_t value) noexcept;
double decode_ieee754_f128(u128 value) noexcept;

}  // namespace bitloom::codec
