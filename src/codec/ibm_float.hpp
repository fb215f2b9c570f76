// IBM System/360 hexadecimal floating point, short (32 bits) and long (64 bits).
//
// short: bit 31 sign s, bits 30-24 characteristic c (excess 64), bits 23-0 fraction F (six hex
// digits); long: bit 63 s, bits 62-56 c, bits 55-0 F (fourteen hex digits).
// Value (-1)^s * 0.F * 16^(c-64) = (-1)^s * F * 2^(4c - 280) (long: 4c - 312). No hidden digit;
// unnormalised fractions are worth their value; a zero fraction is a zero of the sign's sign.
// No infinity or NaN.
#pragma once

#include <cstdint>

#include "codec/float_rounding.hpp"

namespace bitloom::codec {

// Normalised, the fraction rounded to nearest even; out of range (or infinite) and NaN fail;
// values below 16^-65 give the zero of their sign.
EncodedFloat encode_ibm_f32(double value) noexcept;
EncodedFloat encode_ibm_f64(double value) noexcept;

// Exact, and branch-free: F fits an int32 and 2^(4c-280) is a normal binary64 for every c.
inline double decode_ibm_f32(std::uint32_t pattern) noexcept {
    const auto fraction = static_cast<std::int32_t>(pattern & 0xFFFFFF);
    const int characteristic = static_cast<int>((pattern >> 24) & 0x7F);
    return with_sign(static_cast<double>(fraction) * pow2(4 * characteristic - 280), pattern >> 31);
}

// The 56-bit fraction rounds to nearest even when converted to binary64; the scaling is exact.
inline double decode_ibm_f64(std::uint64_t pattern) noexcept {
    const auto fraction = static_cast<std::int64_t>(pattern & 0xFFFFFFFFFFFFFF);
    const int characteristic = static_cast<int>((pattern >> 56) & 0x7F);
    return with_sign(static_cast<double>(fraction) * pow2(4 * characteristic - 312), pattern >> 63);
}

}  // namespace bitloom::codec
