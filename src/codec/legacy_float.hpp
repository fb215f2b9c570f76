// The legacy floating-point formats converted for real: IEEE 754-1985 f32/f64/f80,
// MIL-STD-1750A f32/f48, DEC VAX F/D, IBM hexadecimal short/long and TI TMS320 f32/f40, plus
// the exact encoding of a binary64 value into binary128. Each format is identified by its row
// of the reserved-format table (codec/reserved.hpp), which also gives its width. The module
// bitloom keeps answering NotImplementedError for these formats; layouts use this interface.
#pragma once

#include <cstdint>
#include <type_traits>

#include "codec/dec_float.hpp"
#include "codec/error.hpp"
#include "codec/ibm_float.hpp"
#include "codec/ieee754_1985.hpp"
#include "codec/mil_std_1750a.hpp"
#include "codec/reserved.hpp"
#include "codec/ti_float.hpp"

namespace bitloom::codec {

using u128 = unsigned __int128;

// The bit pattern (the low `width` bits) of `value` in the format, rounded to nearest with
// ties to even. The IEEE formats never fail (overflow gives an infinity, NaN stays NaN); the
// others fail with ValueError "Value out of range for {FMT}" for a value beyond their range or
// an infinity, and "Cannot encode NaN as {FMT}" for a NaN; values too small for them give
// their zero.
Result<u128> encode_legacy_float(ReservedFormat format, double value);

// The value of a bit pattern of the format (bits above the width are ignored). Never fails:
// reserved operands decode to NaN; formats that hold more than binary64 round to nearest even.
double decode_legacy_float(ReservedFormat format, u128 pattern) noexcept;

// The binary128 bit pattern of a binary64 value: exact for every value, NaN payloads kept.
u128 encode_ieee754_f128_exact(double value) noexcept;

// The smallest unsigned type that holds a pattern of the format.
template <ReservedFormat F>
using LegacyPattern =
    std::conditional_t<reserved_row(F).width <= 32, std::uint32_t,
                       std::conditional_t<reserved_row(F).width <= 64, std::uint64_t, u128>>;

// The format's decoder, chosen at compile time and inline: a loop instantiated for one format
// calls no function per value (and vectorises for the 32-bit formats). Same results as
// decode_legacy_float.
template <ReservedFormat F>
inline double decode_legacy(LegacyPattern<F> pattern) noexcept {
    using enum ReservedFormat;
    if constexpr (F == TiF32) return decode_ti_f32(pattern);
    else if constexpr (F == TiF40) return decode_ti_f40(pattern);
    else if constexpr (F == DecF32) return decode_dec_f32(pattern);
    else if constexpr (F == DecF64) return decode_dec_f64(pattern);
    else if constexpr (F == IbmF32) return decode_ibm_f32(pattern);
    else if constexpr (F == IbmF64) return decode_ibm_f64(pattern);
    else if constexpr (F == Ieee754_1985F32) return decode_ieee754_1985_f32(pattern);
    else if constexpr (F == Ieee754_1985F64) return decode_ieee754_1985_f64(pattern);
    else if constexpr (F == Ieee754_1985F80) return decode_ieee754_1985_f80(pattern);
    else if constexpr (F == MilStd1750aF32) return decode_mil_std_1750a_f32(pattern);
    else return decode_mil_std_1750a_f48(pattern);
}

}  // namespace bitloom::codec
