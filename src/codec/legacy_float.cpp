/*
 * Encodes and decodes the eleven legacy float formats through one constant table indexed by
 * ReservedFormat. Each row pairs the name used in messages with an encoder returning a 128-bit
 * pattern and a status, and a decoder taking a 128-bit pattern. encode_legacy_float turns a
 * failing status into a value error naming the format, then masks the pattern to the width given
 * by reserved_row. decode_legacy_float masks its input the same way before the row's decoder runs.
 */
#include "codec/legacy_float.hpp"

#include <array>
#include <cstddef>
#include <string>

namespace bitloom::codec {
namespace {

// One result type for every encoder, so that each fits the table's single function-pointer type
// whatever its own pattern width.
struct WideEncoded {
    u128 pattern;
    FloatStatus status;
};

// One row per format, in the order of the enumeration: the name the messages use, and the two
// directions of its codec over the widest pattern type.
struct LegacyRow {
    ReservedFormat format;
    const char* name;
    WideEncoded (*encode)(double) noexcept;
    double (*decode)(u128) noexcept;
};

// Adapts an encoder that reports its own status, copying its pattern into the 128-bit field.
template <EncodedFloat (*Encode)(double) noexcept>
WideEncoded widen(double value) noexcept {
    const EncodedFloat e = Encode(value);
    return {e.pattern, e.status};
}

// For encoders that return a bare pattern: the status is always Ok, so encode_legacy_float never
// rejects a value for these formats.
template <auto Encode>
WideEncoded never_fails(double value) noexcept {
    return {Encode(value), FloatStatus::Ok};
}

// The format's inline decoder behind a pointer of the table's one type.
template <ReservedFormat F>
double decode_row(u128 pattern) noexcept {
    return decode_legacy<F>(static_cast<LegacyPattern<F>>(pattern));
}

using RF = ReservedFormat;

constexpr std::array<LegacyRow, 11> kRows{{
    {RF::TiF32, "TI f32", widen<encode_ti_f32>, decode_row<RF::TiF32>},
    {RF::TiF40, "TI f40", widen<encode_ti_f40>, decode_row<RF::TiF40>},
    {RF::DecF32, "DEC f32", widen<encode_dec_f32>, decode_row<RF::DecF32>},
    {RF::DecF64, "DEC f64", widen<encode_dec_f64>, decode_row<RF::DecF64>},
    {RF::IbmF32, "IBM f32", widen<encode_ibm_f32>, decode_row<RF::IbmF32>},
    {RF::IbmF64, "IBM f64", widen<encode_ibm_f64>, decode_row<RF::IbmF64>},
    {RF::Ieee754_1985F32, "IEEE 754-1985 f32", never_fails<encode_ieee754_1985_f32>,
     decode_row<RF::Ieee754_1985F32>},
    {RF::Ieee754_1985F64, "IEEE 754-1985 f64", never_fails<encode_ieee754_1985_f64>,
     decode_row<RF::Ieee754_1985F64>},
    {RF::Ieee754_1985F80, "IEEE 754-1985 f80", never_fails<encode_ieee754_1985_f80>,
     decode_row<RF::Ieee754_1985F80>},
    {RF::MilStd1750aF32, "MIL-STD-1750A f32", widen<encode_mil_std_1750a_f32>,
     decode_row<RF::MilStd1750aF32>},
    {RF::MilStd1750aF48, "MIL-STD-1750A f48", widen<encode_mil_std_1750a_f48>,
     decode_row<RF::MilStd1750aF48>},
}};

// Row i must hold enumerator i, since row_of indexes the table by the format's value; a misplaced
// row stops the build.
static_assert([] {
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (static_cast<std::size_t>(kRows[i].format) != i) return false;
    }
    return true;
}());

const LegacyRow& row_of(ReservedFormat format) noexcept {
    return kRows[static_cast<std::size_t>(format)];
}

}  // namespace

Result<u128> encode_legacy_float(ReservedFormat format, double value) {
    const LegacyRow& row = row_of(format);
    const WideEncoded encoded = row.encode(value);
    switch (encoded.status) {
        case FloatStatus::Ok: break;
        case FloatStatus::OutOfRange:
            return value_error(std::string("Value out of range for ") + row.name);
        case FloatStatus::NotANumber:
            return value_error(std::string("Cannot encode NaN as ") + row.name);
    }
    // Widths below 128 bits: nothing above the format's width is set (the mask is a safeguard).
    const std::uint32_t width = reserved_row(format).width;
    // For example, MIL-STD-1750A f48 has width 48, so the mask is 2^48 - 1 and keeps bits 0 to 47.
    return encoded.pattern & ((u128{1} << width) - 1);
}

double decode_legacy_float(ReservedFormat format, u128 pattern) noexcept {
    const std::uint32_t width = reserved_row(format).width;
    // Bits above the width in the caller's pattern are dropped here, so they never reach the
    // format's decoder.
    return row_of(format).decode(pattern & ((u128{1} << width) - 1));
}

}  // namespace bitloom::codec
