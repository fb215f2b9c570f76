#include "codec/ieee754_1985.hpp"

#include <cmath>

namespace bitloom::codec {
namespace {

struct Binary64Parts {
    std::uint64_t sign;      // 0 or 1
    int exponent;            // the exponent field, 0 to 2047
    std::uint64_t fraction;  // the 52 fraction bits
};

Binary64Parts parts_of(double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    return {bits >> 63, static_cast<int>((bits >> 52) & 0x7FF), bits & ((std::uint64_t{1} << 52) - 1)};
}

// A finite nonzero binary64 as 1.m * 2^k: k and the 52 bits of m, subnormals normalised.
struct Normalised {
    int k;
    std::uint64_t m;
};

Normalised normalise(const Binary64Parts& p) noexcept {
    if (p.exponent != 0) return {p.exponent - 1023, p.fraction};
    const int lead = 63 - std::countl_zero(p.fraction);  // the leading bit of the subnormal
    const std::uint64_t m = (p.fraction << (52 - lead)) & ((std::uint64_t{1} << 52) - 1);
    return {lead - 1074, m};
}

}  // namespace

std::uint32_t encode_ieee754_1985_f32(double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint32_t>(bits >> 63) << 31;
    if (std::isnan(value)) return sign | 0x7FC00000 | static_cast<std::uint32_t>((bits >> 29) & 0x3FFFFF);
    // From the midpoint between the largest binary32 and 2^128 on, the nearest-even result is an
    // infinity; below it the conversion is an ordinary rounding (and well defined in C++).
    if (std::fabs(value) >= 0x1.ffffffp127) return sign | 0x7F800000;
    return std::bit_cast<std::uint32_t>(static_cast<float>(value));
}

u128 encode_ieee754_1985_f80(double value) noexcept {
    const Binary64Parts p = parts_of(value);
    const u128 sign = u128{p.sign} << 79;
    constexpr std::uint64_t kIntegerBit = std::uint64_t{1} << 63;
    if (p.exponent == 0x7FF) {
        // Infinity: J set, fraction zero. NaN: quiet bit (62) set, payload in bits 61-11.
        const std::uint64_t significand =
            kIntegerBit | (p.fraction == 0 ? 0 : (std::uint64_t{1} << 62) | (p.fraction << 11));
        return sign | (u128{0x7FFF} << 64) | significand;
    }
    if (p.exponent == 0 && p.fraction == 0) return sign;
    const Normalised n = normalise(p);
    return sign | (u128(static_cast<std::uint64_t>(n.k + 16383)) << 64) | kIntegerBit | (n.m << 11);
}

u128 encode_ieee754_f128_exact(double value) noexcept {
    const Binary64Parts p = parts_of(value);
    const u128 sign = u128{p.sign} << 127;
    if (p.exponent == 0x7FF) return sign | (u128{0x7FFF} << 112) | (u128{p.fraction} << 60);
    if (p.exponent == 0 && p.fraction == 0) return sign;
    const Normalised n = normalise(p);
    return sign | (u128(static_cast<std::uint64_t>(n.k + 16383)) << 112) | (u128{n.m} << 60);
}

}  // namespace bitloom::codec
