// Pieces shared by the legacy float codecs: exact powers of two, the outcome of an encoder,
// the nearest-even rounding of a binary64 value to a mantissa of a given width (two's
// complement or magnitude), and the nearest-even rounding of a wide significand to binary64.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace bitloom::codec {

using u128 = unsigned __int128;

// 2^e as a binary64, built from its bits: exact and branch-free for -1022 <= e <= 1023.
constexpr double pow2(int e) noexcept {
    return std::bit_cast<double>(static_cast<std::uint64_t>(e + 1023) << 52);
}

// A binary64 with the sign bit `sign` (0 or 1) put on a non-negative magnitude.
constexpr double with_sign(double magnitude, std::uint64_t sign) noexcept {
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(magnitude) | (sign << 63));
}

// `condition ? if_true : if_false` by bit masks, so that a decoding loop stays free of branches
// and vectorises.
constexpr double choose(bool condition, double if_true, double if_false) noexcept {
    const std::uint64_t mask = std::uint64_t{0} - static_cast<std::uint64_t>(condition);
    return std::bit_cast<double>((std::bit_cast<std::uint64_t>(if_true) & mask) |
                                 (std::bit_cast<std::uint64_t>(if_false) & ~mask));
}

inline constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000;

// What an encoder made of its value. The codec table turns the two failures into the
// format's messages.
enum class FloatStatus : std::uint8_t { Ok, OutOfRange, NotANumber };

struct EncodedFloat {
    std::uint64_t pattern;
    FloatStatus status;
};

// A finite nonzero x as M * 2^(exponent - w), M rounded to nearest even and normalised in two's
// complement: M in [2^(w-1), 2^w) or [-2^w, -2^(w-1)). The exponent is not bounded: a carry
// out of the mantissa raises it, and -2^(w-1) becomes -2^w one exponent lower. Exact scaling
// (frexp, ldexp) leaves nearbyint, in the default rounding mode, as the only rounding step.
struct TwosMantissa {
    std::int64_t mantissa;
    int exponent;
};

inline TwosMantissa round_twos_complement(double x, int w) noexcept {
    int exponent;
    const double fraction = std::frexp(x, &exponent);  // 0.5 <= |fraction| < 1
    auto mantissa = static_cast<std::int64_t>(std::nearbyint(std::ldexp(fraction, w)));
    const std::int64_t top = std::int64_t{1} << w;
    if (mantissa == top) {
        mantissa = top / 2;
        ++exponent;
    } else if (mantissa == -top / 2) {
        mantissa = -top;
        --exponent;
    }
    return {mantissa, exponent};
}

// Any binary64 rounded by round_twos_complement with the exponent confined to
// [lowest, highest]: NaN, infinities and exponents above `highest` fail, zeros and exponents
// below `lowest` give `zero` (the format's zero, whatever its pattern).
struct TwosParts {
    std::int64_t mantissa;
    int exponent;
    FloatStatus status;
    bool zero;
};

inline TwosParts round_twos_in_range(double x, int w, int lowest, int highest) noexcept {
    if (std::isnan(x)) return {0, 0, FloatStatus::NotANumber, false};
    if (std::isinf(x)) return {0, 0, FloatStatus::OutOfRange, false};
    if (x == 0.0) return {0, 0, FloatStatus::Ok, true};
    const TwosMantissa m = round_twos_complement(x, w);
    if (m.exponent > highest) return {0, 0, FloatStatus::OutOfRange, false};
    if (m.exponent < lowest) return {0, 0, FloatStatus::Ok, true};
    return {m.mantissa, m.exponent, FloatStatus::Ok, false};
}

// A finite nonzero |x| as S * 2^(exponent - w), S rounded to nearest even with
// 2^(w-1) <= S < 2^w; a carry out of S raises the exponent.
struct MagnitudeMantissa {
    std::uint64_t significand;
    int exponent;
};

inline MagnitudeMantissa round_magnitude(double x, int w) noexcept {
    int exponent;
    const double fraction = std::fabs(std::frexp(x, &exponent));
    auto significand = static_cast<std::uint64_t>(std::nearbyint(std::ldexp(fraction, w)));
    if (significand == std::uint64_t{1} << w) {
        significand >>= 1;
        ++exponent;
    }
    return {significand, exponent};
}

// (-1)^negative * significand * 2^exp2 rounded once to binary64, nearest even: gradual
// underflow below 2^-1022, infinity past the largest finite value. `significand` is nonzero
// and below 2^127.
inline double round_to_binary64(bool negative, u128 significand, int exp2) noexcept {
    const int width = 128 - (significand >> 64 != 0
                                 ? std::countl_zero(static_cast<std::uint64_t>(significand >> 64))
                                 : 64 + std::countl_zero(static_cast<std::uint64_t>(significand)));
    const int top = exp2 + width - 1;  // the exponent of the leading bit
    const std::uint64_t sign = negative ? 1 : 0;
    if (top > 1023) return with_sign(std::numeric_limits<double>::infinity(), sign);
    // Bits kept: 53 for a normal result, fewer for a subnormal one (none below 2^-1075).
    const int kept = top >= -1022 ? 53 : top + 1075;
    if (kept < 0) return with_sign(0.0, sign);
    const int shift = width - kept;
    std::uint64_t q;
    if (shift <= 0) {
        q = static_cast<std::uint64_t>(significand << -shift);
    } else {
        q = static_cast<std::uint64_t>(significand >> shift);
        const u128 rest = significand & ((u128{1} << shift) - 1);
        const u128 half = u128{1} << (shift - 1);
        q += rest > half || (rest == half && (q & 1) != 0);
    }
    // A normal q lies in [2^52, 2^53]: adding it to the biased exponent less one puts its leading
    // bit in the exponent field, so a carry to 2^53 raises the exponent (to infinity at the
    // top). A subnormal q of 2^52 likewise becomes the smallest normal number.
    const std::uint64_t base = top >= -1022 ? static_cast<std::uint64_t>(top + 1022) : 0;
    return std::bit_cast<double>(((base << 52) + q) | (sign << 63));
}

}  // namespace bitloom::codec
