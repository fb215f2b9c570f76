// Binary64 to binary32 as pack_parameters converts a value for a 16- or 32-bit float field.
#pragma once

#include <cmath>
#include <limits>

namespace bitloom::codec {

// Round to nearest, ties to even; overflow gives an infinity, a NaN stays a quiet NaN of its
// sign. Defined for every input (a plain cast is not, out of range).
inline float narrow_to_f32(double value) noexcept {
    // Beyond the midpoint between FLT_MAX and 2^128 the nearest-even result is an infinity;
    // below it the conversion is an ordinary rounding.
    constexpr double overflow_threshold = 0x1.ffffffp127;
    if (std::fabs(value) >= overflow_threshold) {
        return std::signbit(value) ? -std::numeric_limits<float>::infinity()
                                   : std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);  // NaNs keep sign and top payload bits and come out quiet
}

}  // namespace bitloom::codec
