// The legacy floating-point formats converted for real: IEEE 754-1985 f32/f64/f80,
// MIL-STD-1750A f32/f48, DEC VAX F/D, IBM hexadecimal short/long and TI TMS320 f32/f40, plus
// the exact encoding of a binary64 value into binary128. Each format is identified by its row
// of the reserved-format table (codec/reserved.hpp), which also gives its width. The module
// bitloom keeps answering NotImplementedError for these formats; layouts use this interface.
#pragma once

#include <cstdint>

#include "codec/error.hpp"
#include "codec/reserved.hpp"

namespace bitloom::codec {

using u128 = unsigned __int128;

// The bit pattern (the low `width` bits) of `value` in the format, rounded to nearest with
// ties to even; a value out of the format's range, an infinity, or a NaN where the format has
// none is an error.
Result<u128> encode_legacy_float(ReservedFormat format, double value);

// The value of a bit pattern of the format (bits above the width are ignored). Never fails:
// reserved operands decode to NaN.
double decode_legacy_float(ReservedFormat format, u128 pattern) noexcept;

// The binary128 bit pattern of a binary64 value: exact for every value, NaN payloads kept.
u128 encode_ieee754_f128_exact(double value) noexcept;

}  // namespace bitloom::codec
