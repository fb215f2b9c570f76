#include "codec/ti_float.hpp"

namespace bitloom::codec {
namespace {

// value = m * 2^(x - w) with m in [2^(w-1), 2^w) or [-2^w, -2^(w-1)), which is the format's
// m * 2^(e - (w-1)) with e = x - 1; so e in [-127, 127] is x in [-126, 128]. The pattern is
// e, the sign, and the fraction: m less its implied bit.
EncodedFloat encode_ti(double value, int w) noexcept {
    const TwosParts p = round_twos_in_range(value, w, -126, 128);
    const std::uint64_t top = std::uint64_t{0x80} << w;
    if (p.status != FloatStatus::Ok || p.zero) return {top, p.status};
    const std::uint64_t exponent = static_cast<std::uint64_t>(p.exponent - 1) & 0xFF;
    const bool negative = p.mantissa < 0;
    const std::int64_t fraction =
        negative ? p.mantissa + (std::int64_t{1} << w) : p.mantissa - (std::int64_t{1} << (w - 1));
    return {exponent << w | std::uint64_t{negative} << (w - 1) | static_cast<std::uint64_t>(fraction),
            FloatStatus::Ok};
}

}  // namespace

EncodedFloat encode_ti_f32(double value) noexcept { return encode_ti(value, 24); }
EncodedFloat encode_ti_f40(double value) noexcept { return encode_ti(value, 32); }

}  // namespace bitloom::codec
