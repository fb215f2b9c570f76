#include "codec/mil_std_1750a.hpp"

namespace bitloom::codec {

// The exponent E of value = M * 2^(E - w) is the format's own; its zero is all bits zero.
EncodedFloat encode_mil_std_1750a_f32(double value) noexcept {
    const TwosParts p = round_twos_in_range(value, 23, -128, 127);
    const std::uint64_t mantissa = static_cast<std::uint64_t>(p.mantissa) & 0xFFFFFF;
    const std::uint64_t exponent = static_cast<std::uint64_t>(p.exponent) & 0xFF;
    return {mantissa << 8 | exponent, p.status};
}

EncodedFloat encode_mil_std_1750a_f48(double value) noexcept {
    const TwosParts p = round_twos_in_range(value, 39, -128, 127);
    const std::uint64_t mantissa = static_cast<std::uint64_t>(p.mantissa) & 0xFFFFFFFFFF;
    const std::uint64_t exponent = static_cast<std::uint64_t>(p.exponent) & 0xFF;
    return {(mantissa >> 16) << 24 | exponent << 16 | (mantissa & 0xFFFF), p.status};
}

}  // namespace bitloom::codec
