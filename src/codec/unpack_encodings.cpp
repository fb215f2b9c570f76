/*
 * Maps the spellings of unpack format names to the Decoding each one selects. A hand-written table
 * of rows, each one decoding with up to three spellings, is flattened at compile time into one
 * array of Spelling entries, sized by first counting the filled slots. A NameTable built over that
 * array answers lookups, and the same array is exposed so callers can list the accepted names. A
 * new spelling only needs a row entry, since the count and the array follow from the rows.
 */
#include "codec/unpack_encodings.hpp"

#include <array>
#include <cstddef>
#include <string_view>

namespace bitloom::codec {
namespace {

using F = codec::Format;
using TF = codec::TextForm;

// One format with one to three spellings; slots not named in an initializer are value-initialized
// to null.
struct Row {
    Decoding decoding;
    std::array<const char*, 3> spellings;  // unused slots stay null
};

// Text decodings pair Format::Text with a text form, so the encoding rows name only the form.
constexpr Decoding text(TF form) { return {F::Text, form}; }

// Every spelling is listed once, beside the format it selects. Multi-word names are spelled
// with all underscores or all hyphens, never a mixture; the integer names have no hyphen form.
constexpr Row kRows[] = {
    {{F::Unsigned}, {"unsigned"}},
    {{F::TwosComplement}, {"twos_complement", "twoscomplement"}},
    {{F::OnesComplement}, {"ones_complement", "onescomplement"}},
    {{F::SignMagnitude}, {"sign_magnitude", "signmagnitude"}},
    {{F::F16}, {"ieee754_f16", "ieee754-f16"}},
    {{F::F32}, {"ieee754_f32", "ieee754-f32"}},
    {{F::F64}, {"ieee754_f64", "ieee754-f64"}},
    {{F::F128}, {"ieee754_f128", "ieee754-f128"}},
    {{F::PackedBcd}, {"packed_bcd", "packed-bcd"}},
    {{F::PackedBcdSigned}, {"packed_bcd_signed", "packed-bcd-signed"}},
    {{F::Bcd}, {"bcd"}},
    {{F::BcdSigned}, {"bcd_signed", "bcd-signed"}},
    {text(TF::Utf8), {"utf8", "utf-8"}},
    {text(TF::Utf16), {"utf16", "utf-16"}},
    {text(TF::Utf16Le), {"utf16le", "utf-16le"}},
    {text(TF::Utf16Be), {"utf16be", "utf-16be"}},
    {text(TF::Utf32), {"utf32", "utf-32"}},
    {text(TF::Utf32Le), {"utf32le", "utf-32le"}},
    {text(TF::Utf32Be), {"utf32be", "utf-32be"}},
    {text(TF::UsAscii), {"us_ascii", "us-ascii"}},
    {text(TF::Iso8859_1), {"latin1", "iso_8859_1", "iso-8859-1"}},
    {text(TF::Windows1252), {"windows_1252", "windows-1252"}},
    // The legacy floats, in the order messages list the float formats.
    {{F::Ieee754_1985F32}, {"ieee754_1985_f32", "ieee754-1985-f32"}},
    {{F::Ieee754_1985F64}, {"ieee754_1985_f64", "ieee754-1985-f64"}},
    {{F::Ieee754_1985F80}, {"ieee754_1985_f80", "ieee754-1985-f80"}},
    {{F::MilStd1750aF32}, {"mil_std_1750a_f32", "mil-std-1750a-f32"}},
    {{F::MilStd1750aF48}, {"mil_std_1750a_f48", "mil-std-1750a-f48"}},
    {{F::IbmF32}, {"ibm_f32", "ibm-f32"}},
    {{F::IbmF64}, {"ibm_f64", "ibm-f64"}},
    {{F::DecF32}, {"dec_f32", "dec-f32"}},
    {{F::DecF64}, {"dec_f64", "dec-f64"}},
    {{F::TiF32}, {"ti_f32", "ti-f32"}},
    {{F::TiF40}, {"ti_f40", "ti-f40"}},
};

// The rows' spellings, one entry each.
constexpr std::size_t kSpellingCount = [] {
    std::size_t count = 0;
    for (const Row& row : kRows) {
        // Adds one per non-null slot, so the latin1 row adds 3 and the bcd row adds 1.
        for (const char* spelling : row.spellings) count += spelling != nullptr;
    }
    return count;
}();

constexpr auto kSpellings = [] {
    // The array's size must be a constant, hence the separate counting pass; out{} zero-fills it
    // first, as a constexpr evaluation requires.
    std::array<Spelling<Decoding>, kSpellingCount> out{};
    std::size_t i = 0;
    for (const Row& row : kRows) {
        for (const char* spelling : row.spellings) {
            // Entries follow row order, then slot order, and i ends at kSpellingCount, so every
            // slot is filled.
            if (spelling != nullptr) out[i++] = {spelling, row.decoding};
        }
    }
    return out;
}();

constexpr NameTable kUnpackNames{kSpellings};

}  // namespace

const Decoding* find_unpack_decoding(const NameWords& lowered) noexcept {
    return kUnpackNames.find(lowered);
}

// The flattened array lives for the whole program, and its order matches kRows, so any listing
// follows the table's order.
std::span<const Spelling<Decoding>> unpack_spellings() noexcept { return kSpellings; }

}  // namespace bitloom::codec
