// Floating-point formats that recipes and callers can name but whose conversions are not
// provided: every routine answers with NotImplementedError and the format's fixed message.
// Each format is a row of one table, so a real codec can later take over a single row.
#pragma once

#include <cstdint>

#include "codec/error.hpp"

namespace bitloom::codec {

enum class ReservedFormat : std::uint8_t {
    TiF32, TiF40, DecF32, DecF64, IbmF32, IbmF64,
    Ieee754_1985F32, Ieee754_1985F64, Ieee754_1985F80,
    MilStd1750aF32, MilStd1750aF48,
};

// "<format> encoding not yet implemented" / "<format> format not yet implemented".
CodecError encode_reserved(ReservedFormat format);
CodecError decode_reserved(ReservedFormat format);

// Whether the format's encoder converts its value to binary32 (true) or binary64 (false).
bool reserved_takes_f32(ReservedFormat format) noexcept;

}  // namespace bitloom::codec
