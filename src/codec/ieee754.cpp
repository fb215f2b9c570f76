#include "codec/ieee754.hpp"

#include <bit>

namespace bitloom::codec {
namespace {

constexpr std::uint64_t kF64Sign = std::uint64_t{1} << 63;
constexpr std::uint64_t kF64ExponentAllOnes = std::uint64_t{0x7FF} << 52;
constexpr std::uint64_t kF64QuietBit = std::uint64_t{1} << 51;

constexpr double from_bits(std::uint64_t bits) noexcept { return std::bit_cast<double>(bits); }

}  // namespace

// binary32 -> binary16 on the bit pattern, under round to nearest, ties to even. The exponent
// field E of the binary32 number picks the case; the cases are tried from the top.
std::uint16_t encode_ieee754_f16(float value) noexcept {
    const auto x = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t sign = (x >> 16) & 0x8000;
    const std::uint32_t exponent = (x >> 23) & 0xFF;
    const std::uint32_t fraction = x & 0x7FFFFF;

    if (exponent == 255) {
        // Infinity stays infinity; a NaN keeps its sign and top 10 fraction bits, made quiet.
        std::uint32_t h = sign | 0x7C00 | (fraction >> 13);
        if (fraction != 0) h |= 0x0200;
        return static_cast<std::uint16_t>(h);
    }
    if (exponent >= 143) {
        // 2^16 or more: beyond the largest finite binary16 even after rounding.
        return static_cast<std::uint16_t>(sign | 0x7C00);
    }
    if (exponent >= 113) {
        // Normal binary16 range: rebias the exponent, keep the top 10 fraction bits and round
        // on bit 12 (the first dropped bit), to even on a tie. A carry may run into the
        // exponent field, up to infinity (0x7C00).
        std::uint32_t h = sign | ((exponent - 112) << 10) | (fraction >> 13);
        const bool half = (fraction & 0x1000) != 0;
        const bool sticky_or_odd = (fraction & 0x2FFF) != 0;  // bits 0-11, or bit 13
        if (half && sticky_or_odd) ++h;
        return static_cast<std::uint16_t>(h);
    }
    if (exponent >= 102) {
        // Subnormal binary16: shift the significand (hidden bit included) into place and round
        // on bit r, the first dropped bit. A carry out of the subnormal range gives 0x0400, the
        // smallest normal number.
        const std::uint32_t significand = fraction | 0x800000;
        std::uint32_t h = sign | (significand >> (126 - exponent));
        const std::uint32_t r = 125 - exponent;
        const bool half = ((significand >> r) & 1) != 0;
        const bool sticky = (significand & ((std::uint32_t{1} << r) - 1)) != 0;
        const bool odd = ((significand >> (r + 1)) & 1) != 0;
        if (half && (sticky || odd)) ++h;
        return static_cast<std::uint16_t>(h);
    }
    // Below half the smallest subnormal (zeros and binary32 subnormals included): a signed zero.
    return static_cast<std::uint16_t>(sign);
}

std::uint32_t encode_ieee754_f32(float value) noexcept {
    return std::bit_cast<std::uint32_t>(value);
}

std::uint64_t encode_ieee754_f64(double value) noexcept {
    return std::bit_cast<std::uint64_t>(value);
}

CodecError encode_ieee754_f128() {
    return not_implemented("IEEE 754 f128 encoding not yet implemented");
}

// Built directly as a binary64 pattern: every binary16 value is exact in binary64.
double decode_ieee754_f16(std::uint64_t value) noexcept {
    const std::uint64_t sign = (value & 0x8000) << 48;
    const std::uint32_t exponent = (value >> 10) & 0x1F;
    const std::uint64_t fraction = value & 0x3FF;

    if (exponent == 0) {
        // Zero or subnormal: fraction * 2^-24, exact.
        const double magnitude = static_cast<double>(fraction) * 0x1p-24;
        return from_bits(std::bit_cast<std::uint64_t>(magnitude) | sign);
    }
    if (exponent == 31) {
        // Infinity, or a quiet NaN carrying the 10 fraction bits at the top of its fraction.
        const std::uint64_t payload = fraction == 0 ? 0 : (fraction << 42) | kF64QuietBit;
        return from_bits(sign | kF64ExponentAllOnes | payload);
    }
    const std::uint64_t biased = std::uint64_t{exponent} - 15 + 1023;
    return from_bits(sign | (biased << 52) | (fraction << 42));
}

double decode_ieee754_f32(std::uint64_t value) noexcept {
    return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(value)));
}

double decode_ieee754_f64(std::uint64_t value) noexcept { return from_bits(value); }

// binary128 -> binary64 by truncation: the lower 60 fraction bits are dropped, numbers below
// binary64's normal range flush to zero, numbers above its range become infinities, and every
// NaN becomes the positive quiet NaN.
double decode_ieee754_f128(u128 value) noexcept {
    const auto high = static_cast<std::uint64_t>(value >> 64);
    const std::uint64_t sign = high & kF64Sign;
    const auto exponent = static_cast<std::uint32_t>((high >> 48) & 0x7FFF);
    const u128 fraction = value & ((u128{1} << 112) - 1);

    if (exponent == 0) return from_bits(sign);
    if (exponent == 0x7FFF) {
        return fraction == 0 ? from_bits(sign | kF64ExponentAllOnes)
                             : from_bits(kF64ExponentAllOnes | kF64QuietBit);
    }
    if (exponent > 16383 + 1023) return from_bits(sign | kF64ExponentAllOnes);
    if (exponent < 16383 - 1022) return from_bits(sign);
    const auto top52 = static_cast<std::uint64_t>(fraction >> 60);
    const std::uint64_t biased = std::uint64_t{exponent} - 16383 + 1023;
    return from_bits(sign | (biased << 52) | top52);
}

}  // namespace bitloom::codec
