// Floating-point formats that recipes and callers can name but whose conversions are not
// provided: every routine answers with NotImplementedError and the format's fixed message.
// Each format is a row of one table, so a real codec can later take over a single row.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "codec/error.hpp"

namespace bitloom::codec {

enum class ReservedFormat : std::uint8_t {
    TiF32, TiF40, DecF32, DecF64, IbmF32, IbmF64,
    Ieee754_1985F32, Ieee754_1985F64, Ieee754_1985F80,
    MilStd1750aF32, MilStd1750aF48,
};

// One row per format, in the order of the enumeration.
struct ReservedRow {
    ReservedFormat format;
    std::uint32_t width;            // the format's width in bits
    bool takes_f32;                 // the encoder's value is narrowed to binary32 (else binary64)
    const char* encoder_message;
    const char* decoder_message;
};

inline constexpr std::array<ReservedRow, 11> kReservedFormats{{
    {ReservedFormat::TiF32, 32, true,
     "TI f32 encoding not yet implemented", "TI f32 format not yet implemented"},
    {ReservedFormat::TiF40, 40, false,
     "TI f40 encoding not yet implemented", "TI f40 format not yet implemented"},
    {ReservedFormat::DecF32, 32, true,
     "DEC f32 encoding not yet implemented", "DEC f32 format not yet implemented"},
    {ReservedFormat::DecF64, 64, false,
     "DEC f64 encoding not yet implemented", "DEC f64 format not yet implemented"},
    {ReservedFormat::IbmF32, 32, true,
     "IBM f32 encoding not yet implemented", "IBM f32 format not yet implemented"},
    {ReservedFormat::IbmF64, 64, false,
     "IBM f64 encoding not yet implemented", "IBM f64 format not yet implemented"},
    {ReservedFormat::Ieee754_1985F32, 32, true,
     "IEEE 754-1985 f32 encoding not yet implemented",
     "IEEE 754-1985 f32 format not yet implemented"},
    {ReservedFormat::Ieee754_1985F64, 64, false,
     "IEEE 754-1985 f64 encoding not yet implemented",
     "IEEE 754-1985 f64 format not yet implemented"},
    {ReservedFormat::Ieee754_1985F80, 80, false,
     "IEEE 754-1985 f80 encoding not yet implemented",
     "IEEE 754-1985 f80 format not yet implemented"},
    {ReservedFormat::MilStd1750aF32, 32, true,
     "MIL-STD-1750A f32 encoding not yet implemented",
     "MIL-STD-1750A f32 format not yet implemented"},
    {ReservedFormat::MilStd1750aF48, 48, false,
     "MIL-STD-1750A f48 encoding not yet implemented",
     "MIL-STD-1750A f48 format not yet implemented"},
}};

constexpr const ReservedRow& reserved_row(ReservedFormat format) noexcept {
    return kReservedFormats[static_cast<std::size_t>(format)];
}

// "<format> encoding not yet implemented" / "<format> format not yet implemented".
CodecError encode_reserved(ReservedFormat format);
CodecError decode_reserved(ReservedFormat format);

// Whether the format's encoder converts its value to binary32 (true) or binary64 (false).
constexpr bool reserved_takes_f32(ReservedFormat format) noexcept {
    return reserved_row(format).takes_f32;
}

}  // namespace bitloom::codec
