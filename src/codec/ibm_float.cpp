#include "codec/ibm_float.hpp"

#include <cmath>

namespace bitloom::codec {
namespace {

// With 2^t <= |value| < 2^(t+1), the characteristic is floor(t/4) + 65 and the fraction F, of
// `digits` hex digits, is |value| * 16^(digits - (c-64)) rounded to nearest even; a carry out of
// F (16^digits) becomes 16^(digits-1) with c one higher.
EncodedFloat encode_ibm(double value, int digits) noexcept {
    if (std::isnan(value)) return {0, FloatStatus::NotANumber};
    if (std::isinf(value)) return {0, FloatStatus::OutOfRange};
    const int bits = 4 * digits;
    const std::uint64_t sign = std::uint64_t{std::signbit(value)} << (bits + 7);
    if (value == 0.0) return {sign, FloatStatus::Ok};
    int exponent;  // 2^(exponent-1) <= |value| < 2^exponent
    const double fraction = std::fabs(std::frexp(value, &exponent));
    int characteristic = ((exponent - 1) >> 2) + 65;
    auto f = static_cast<std::uint64_t>(
        std::nearbyint(std::ldexp(fraction, exponent + bits - 4 * (characteristic - 64))));
    if (f == std::uint64_t{1} << bits) {
        f >>= 4;
        ++characteristic;
    }
    if (characteristic > 127) return {0, FloatStatus::OutOfRange};
    if (characteristic < 0) return {sign, FloatStatus::Ok};
    return {sign | static_cast<std::uint64_t>(characteristic) << bits | f, FloatStatus::Ok};
}

}  // namespace

EncodedFloat encode_ibm_f32(double value) noexcept { return encode_ibm(value, 6); }
EncodedFloat encode_ibm_f64(double value) noexcept { return encode_ibm(value, 14); }

}  // namespace bitloom::codec
