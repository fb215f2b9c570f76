/*
 * Turns the format table's float codecs into Results and messages: encoding maps each failing
 * status to a ValueError naming the row's label, decoding never fails, and the width message lists
 * a family's widths.
 */
#include "codec/format.hpp"

#include <string>

namespace bitloom::codec {
namespace {

// The low `width` bits (width 1 to 128).
constexpr u128 low_bits(std::uint32_t width) noexcept {
    // A 128-bit shift by 128 is undefined, so full width returns all ones directly; width 40 gives
    // 2^40 - 1.
    return width >= 128 ? ~u128{0} : (u128{1} << width) - 1;
}

}  // namespace

Result<u128> encode_float(Format format, double value) {
    const FormatRow& row = format_row(format);
    const WideEncoded encoded = row.encode(value);
    switch (encoded.status) {
        case FloatStatus::Ok: break;
        case FloatStatus::OutOfRange:
            return value_error(std::string("Value out of range for ") + row.label);
        case FloatStatus::NotANumber:
            return value_error(std::string("Cannot encode NaN as ") + row.label);
    }
    // Nothing above the format's width is set; the mask is a safeguard.
    return encoded.pattern & low_bits(row.width);
}

double decode_float(Format format, u128 pattern) noexcept {
    const FormatRow& row = format_row(format);
    // The mask drops bits above the format's width, so a wider field's pattern decodes by its low
    // bits.
    return row.decode(pattern & low_bits(row.width));
}

CodecError encode_reserved(Format format) {
    return not_implemented(std::string(format_row(format).label) + " encoding not yet implemented");
}

CodecError decode_reserved(Format format) {
    return not_implemented(std::string(format_row(format).label) + " format not yet implemented");
}

CodecError unsupported_float_width(FloatFamily family, std::uint32_t w) {
    const FloatFamilyRow& row = family_row(family);
    std::string widths;
    // Widths follow the family row's order, e.g. IEEE 754 lists "16, 32, 64, 128".
    for (int i = 0; i < row.count; ++i) {
        if (i != 0) widths += ", ";
        widths += std::to_string(format_row(row.formats[i]).width);
    }
    return value_error(std::string("Unsupported ") + row.label + " bit width: " +
                       std::to_string(w) + " (supported: " + widths + ")");
}

}  // namespace bitloom::codec
