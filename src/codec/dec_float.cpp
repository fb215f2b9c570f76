#include "codec/dec_float.hpp"

#include <cmath>

namespace bitloom::codec {
namespace {

// |value| = S * 2^(x - w) with S of w bits is the format's 0.S * 2^(e-128) with e = x + 128.
// The pattern is the sign, e, and S less its hidden bit.
EncodedFloat encode_dec(double value, int w) noexcept {
    if (std::isnan(value)) return {0, FloatStatus::NotANumber};
    if (std::isinf(value)) return {0, FloatStatus::OutOfRange};
    if (value == 0.0) return {0, FloatStatus::Ok};
    const MagnitudeMantissa m = round_magnitude(value, w);
    const int exponent = m.exponent + 128;
    if (exponent > 255) return {0, FloatStatus::OutOfRange};
    if (exponent < 1) return {0, FloatStatus::Ok};
    const std::uint64_t hidden = std::uint64_t{1} << (w - 1);
    const std::uint64_t sign = std::signbit(value) ? 1 : 0;
    return {sign << (w + 7) | static_cast<std::uint64_t>(exponent) << (w - 1) |
                (m.significand - hidden),
            FloatStatus::Ok};
}

}  // namespace

EncodedFloat encode_dec_f32(double value) noexcept { return encode_dec(value, 24); }
EncodedFloat encode_dec_f64(double value) noexcept { return encode_dec(value, 56); }

}  // namespace bitloom::codec
