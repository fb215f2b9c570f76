// Every format a field value can have, as one table: a row per format with the label messages
// call it by, the width it requires, the kind of value it holds, its float codec, and whether
// the module bitloom reserves it. The encoding names of both directions (packet/) and the
// layouts' fields (layout/) all come down to a Format; the runners switch on it.
//
// The legacy floats (IEEE 754-1985, MIL-STD-1750A, TI, DEC, IBM) are converted for real by
// this table and bitloom_layout; the module bitloom's own functions, and its packet functions,
// answer NotImplementedError for them ("<label> encoding not yet implemented", "<label> format
// not yet implemented").
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "codec/dec_float.hpp"
#include "codec/error.hpp"
#include "codec/float_rounding.hpp"
#include "codec/ibm_float.hpp"
#include "codec/ieee754.hpp"
#include "codec/ieee754_1985.hpp"
#include "codec/mil_std_1750a.hpp"
#include "codec/narrow.hpp"
#include "codec/text/text.hpp"
#include "codec/ti_float.hpp"

namespace bitloom::codec {

using u128 = unsigned __int128;

enum class Format : std::uint8_t {
    Unsigned,
    TwosComplement,
    OnesComplement,
    SignMagnitude,
    PackedBcd,
    PackedBcdSigned,
    Bcd,        // unpacked BCD
    BcdSigned,  // zoned decimal
    F16,
    F32,
    F64,
    F128,  // binary128: a binary64 value encodes exactly, a pattern decodes rounded
    TiF32,
    TiF40,
    DecF32,
    DecF64,
    IbmF32,
    IbmF64,
    Ieee754_1985F32,
    Ieee754_1985F64,
    Ieee754_1985F80,
    MilStd1750aF32,
    MilStd1750aF48,
    Binary,  // bytes, right-aligned in the field's image
    Text,    // text in a TextForm (codec/text.hpp), chosen beside the format
};

// What a field holds on the Python side and in a column.
enum class ValueKind : std::uint8_t {
    UInt,   // unsigned 64-bit
    Int,    // signed 64-bit (signed integers and BCD)
    Float,  // binary64
    Bytes,
    Text,
};

// A float pattern of up to 128 bits, or why the value has none.
struct WideEncoded {
    u128 pattern;
    FloatStatus status;
};

struct FormatRow {
    Format format;
    const char* label;   // as messages name the format ("TI f40"); empty when none does
    std::uint32_t width; // the width the format requires in bits, 0 when the field chooses
    ValueKind kind;
    // bitloom converts the value to binary32 for the format (else binary64); the IEEE 754 f16
    // and f32 encoders also round from binary32.
    bool single = false;
    // bitloom's own functions and its packet functions answer NotImplementedError.
    bool reserved = false;
    // The float codec: the value to its pattern, rounded to nearest even, and a pattern (the
    // low `width` bits) back to its value. Null for the other kinds.
    WideEncoded (*encode)(double) noexcept = nullptr;
    double (*decode)(u128) noexcept = nullptr;
};

namespace detail {

template <EncodedFloat (*Encode)(double) noexcept>
WideEncoded may_fail(double value) noexcept {
    const EncodedFloat e = Encode(value);
    return {e.pattern, e.status};
}

template <auto Encode>
WideEncoded never_fails(double value) noexcept {
    return {Encode(value), FloatStatus::Ok};
}

// The IEEE 754 binary16 and binary32 patterns of a value rounded to binary32 first, as
// pack_parameters rounds it.
template <auto Encode>
WideEncoded from_single(double value) noexcept {
    return {Encode(narrow_to_f32(value)), FloatStatus::Ok};
}

template <class Decode>
struct PatternOf;
template <class P>
struct PatternOf<double (*)(P) noexcept> {
    using type = P;
};

// A decoder of a narrower pattern type behind the table's one pointer type.
template <auto Decode>
double widened(u128 pattern) noexcept {
    return Decode(static_cast<typename PatternOf<decltype(Decode)>::type>(pattern));
}

using F = Format;
using K = ValueKind;

}  // namespace detail

// Indexed by Format.
inline constexpr std::array<FormatRow, 25> kFormats{{
    {detail::F::Unsigned, "", 0, detail::K::UInt},
    {detail::F::TwosComplement, "", 0, detail::K::Int},
    {detail::F::OnesComplement, "", 0, detail::K::Int},
    {detail::F::SignMagnitude, "", 0, detail::K::Int},
    {detail::F::PackedBcd, "", 0, detail::K::Int},
    {detail::F::PackedBcdSigned, "", 0, detail::K::Int},
    {detail::F::Bcd, "", 0, detail::K::Int},
    {detail::F::BcdSigned, "", 0, detail::K::Int},
    {detail::F::F16, "IEEE 754 f16", 16, detail::K::Float, true, false,
     detail::from_single<encode_ieee754_f16>, detail::widened<decode_ieee754_f16>},
    {detail::F::F32, "IEEE 754 f32", 32, detail::K::Float, true, false,
     detail::from_single<encode_ieee754_f32>, detail::widened<decode_ieee754_f32>},
    {detail::F::F64, "IEEE 754 f64", 64, detail::K::Float, false, false,
     detail::never_fails<encode_ieee754_f64>, detail::widened<decode_ieee754_f64>},
    {detail::F::F128, "IEEE 754 f128", 128, detail::K::Float, false, false,
     detail::never_fails<encode_ieee754_f128_exact>, decode_ieee754_f128_rounded},
    {detail::F::TiF32, "TI f32", 32, detail::K::Float, true, true,
     detail::may_fail<encode_ti_f32>, detail::widened<decode_ti_f32>},
    {detail::F::TiF40, "TI f40", 40, detail::K::Float, false, true,
     detail::may_fail<encode_ti_f40>, detail::widened<decode_ti_f40>},
    {detail::F::DecF32, "DEC f32", 32, detail::K::Float, true, true,
     detail::may_fail<encode_dec_f32>, detail::widened<decode_dec_f32>},
    {detail::F::DecF64, "DEC f64", 64, detail::K::Float, false, true,
     detail::may_fail<encode_dec_f64>, detail::widened<decode_dec_f64>},
    {detail::F::IbmF32, "IBM f32", 32, detail::K::Float, true, true,
     detail::may_fail<encode_ibm_f32>, detail::widened<decode_ibm_f32>},
    {detail::F::IbmF64, "IBM f64", 64, detail::K::Float, false, true,
     detail::may_fail<encode_ibm_f64>, detail::widened<decode_ibm_f64>},
    {detail::F::Ieee754_1985F32, "IEEE 754-1985 f32", 32, detail::K::Float, true, true,
     detail::never_fails<encode_ieee754_1985_f32>, detail::widened<decode_ieee754_1985_f32>},
    {detail::F::Ieee754_1985F64, "IEEE 754-1985 f64", 64, detail::K::Float, false, true,
     detail::never_fails<encode_ieee754_1985_f64>, detail::widened<decode_ieee754_1985_f64>},
    {detail::F::Ieee754_1985F80, "IEEE 754-1985 f80", 80, detail::K::Float, false, true,
     detail::never_fails<encode_ieee754_1985_f80>, decode_ieee754_1985_f80},
    {detail::F::MilStd1750aF32, "MIL-STD-1750A f32", 32, detail::K::Float, true, true,
     detail::may_fail<encode_mil_std_1750a_f32>, detail::widened<decode_mil_std_1750a_f32>},
    {detail::F::MilStd1750aF48, "MIL-STD-1750A f48", 48, detail::K::Float, false, true,
     detail::may_fail<encode_mil_std_1750a_f48>, detail::widened<decode_mil_std_1750a_f48>},
    {detail::F::Binary, "", 0, detail::K::Bytes},
    {detail::F::Text, "", 0, detail::K::Text},
}};

static_assert([] {
    for (std::size_t i = 0; i < kFormats.size(); ++i) {
        if (static_cast<std::size_t>(kFormats[i].format) != i) return false;
    }
    return true;
}(), "the rows stand in the order of the enumeration");

constexpr const FormatRow& format_row(Format format) noexcept {
    return kFormats[static_cast<std::size_t>(format)];
}

namespace detail {
// The formats whose rows have a flag set, one bit each: a test of the flag loads nothing.
constexpr std::uint32_t format_set(bool FormatRow::*flag) noexcept {
    static_assert(kFormats.size() <= 32);
    std::uint32_t set = 0;
    for (const FormatRow& row : kFormats) {
        if (row.*flag) set |= std::uint32_t{1} << static_cast<unsigned>(row.format);
    }
    return set;
}
}  // namespace detail

// The row's `reserved`: whether bitloom answers NotImplementedError for the format.
constexpr bool bitloom_reserves(Format format) noexcept {
    constexpr std::uint32_t set = detail::format_set(&FormatRow::reserved);
    return (set >> static_cast<unsigned>(format) & 1) != 0;
}

// The row's `single`: whether bitloom converts the format's value to binary32.
constexpr bool takes_single(Format format) noexcept {
    constexpr std::uint32_t set = detail::format_set(&FormatRow::single);
    return (set >> static_cast<unsigned>(format) & 1) != 0;
}

// The formats bitloom_layout converts with the legacy codecs: from TiF32 to MilStd1750aF48.
constexpr bool is_legacy_float(Format format) noexcept {
    return format >= Format::TiF32 && format <= Format::MilStd1750aF48;
}

// The pattern of a value in a float format. IEEE 754 f16 and f32 round the value to binary32
// first; the others round it directly. The IEEE formats never fail (overflow gives an infinity,
// NaN stays NaN); the others fail with ValueError "Value out of range for {label}" for a value
// beyond their range or an infinity and "Cannot encode NaN as {label}" for a NaN; values too
// small for them give their zero.
Result<u128> encode_float(Format format, double value);

// The value of a pattern of a float format (bits above the width are ignored). Never fails:
// reserved operands decode to NaN; formats that hold more than binary64 round to nearest even.
double decode_float(Format format, u128 pattern) noexcept;

// "<label> encoding not yet implemented" / "<label> format not yet implemented": what bitloom
// answers for a reserved format.
[[gnu::cold, gnu::noinline]] CodecError encode_reserved(Format format);
[[gnu::cold, gnu::noinline]] CodecError decode_reserved(Format format);

// The float families the packing names select, where the field's width chooses the format.
enum class FloatFamily : std::uint8_t { Ieee754, Ieee754_1985, MilStd1750a, Ti, Dec, Ibm };

struct FloatFamilyRow {
    const char* label;  // as the width message names the family
    std::array<Format, 4> formats;
    std::uint8_t count;
};

// Indexed by FloatFamily.
inline constexpr FloatFamilyRow kFloatFamilies[] = {
    {"IEEE 754", {{Format::F16, Format::F32, Format::F64, Format::F128}}, 4},
    {"IEEE 754-1985",
     {{Format::Ieee754_1985F32, Format::Ieee754_1985F64, Format::Ieee754_1985F80}}, 3},
    {"MIL-STD-1750A", {{Format::MilStd1750aF32, Format::MilStd1750aF48}}, 2},
    {"TI float", {{Format::TiF32, Format::TiF40}}, 2},
    {"DEC float", {{Format::DecF32, Format::DecF64}}, 2},
    {"IBM float", {{Format::IbmF32, Format::IbmF64}}, 2},
};

constexpr const FloatFamilyRow& family_row(FloatFamily family) noexcept {
    return kFloatFamilies[static_cast<std::size_t>(family)];
}

namespace detail {
struct FamilyMember {
    std::uint32_t width;
    Format format;
};
// Each family's formats with their widths from their rows, side by side for the search.
inline constexpr auto kFamilyMembers = [] {
    std::array<std::array<FamilyMember, 4>, std::size(kFloatFamilies)> members{};
    for (std::size_t f = 0; f < members.size(); ++f) {
        for (int i = 0; i < kFloatFamilies[f].count; ++i) {
            const Format format = kFloatFamilies[f].formats[i];
            members[f][i] = {format_row(format).width, format};
        }
    }
    return members;
}();
}  // namespace detail

// The format of a family for a width, or nullptr.
constexpr const Format* family_format(FloatFamily family, std::uint32_t w) noexcept {
    const auto index = static_cast<std::size_t>(family);
    for (int i = 0; i < kFloatFamilies[index].count; ++i) {
        const detail::FamilyMember& member = detail::kFamilyMembers[index][i];
        if (member.width == w) return &member.format;
    }
    return nullptr;
}

// "Unsupported <family> bit width: <w> (supported: <widths>)".
[[gnu::cold, gnu::noinline]] CodecError unsupported_float_width(FloatFamily family,
                                                                std::uint32_t w);

// What an encoding name selects: a format (a text format with its form), or a float family
// whose member the field's width chooses.
struct Selection {
    Format format = Format::Unsigned;
    TextForm form = TextForm::Utf8;  // Format::Text
    bool family = false;
    FloatFamily float_family = FloatFamily::Ieee754;
};

}  // namespace bitloom::codec
