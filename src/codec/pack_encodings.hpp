// The encoding names of the packing direction, as data: every accepted spelling (lower case)
// with the format it selects, or the float family whose member the field's width chooses.
// The unpacking direction has its own spellings (packet/unpack_encodings.cpp).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "codec/format.hpp"
#include "codec/text/text.hpp"
#include "codec/name_table.hpp"

namespace bitloom::codec {

using PackEncoding = codec::Selection;

namespace detail {

constexpr PackEncoding family(codec::FloatFamily f) {
    return {codec::Format::F64, codec::TextForm::Utf8, true, f};
}
constexpr PackEncoding text(codec::TextForm form) { return {codec::Format::Text, form}; }

using F = codec::Format;
using FF = codec::FloatFamily;
using TF = codec::TextForm;

// Every accepted spelling, each listed once; lookup is on the lower-cased name.
constexpr std::array<Spelling<PackEncoding>, 65> kPackSpellings{{
    {"unsigned", {F::Unsigned}},
    {"twoscomplement", {F::TwosComplement}},
    {"twos_complement", {F::TwosComplement}},
    {"twos-complement", {F::TwosComplement}},
    {"onescomplement", {F::OnesComplement}},
    {"ones_complement", {F::OnesComplement}},
    {"ones-complement", {F::OnesComplement}},
    {"signmagnitude", {F::SignMagnitude}},
    {"sign_magnitude", {F::SignMagnitude}},
    {"sign-magnitude", {F::SignMagnitude}},
    {"bcd", {F::Bcd}},
    {"bcdsigned", {F::BcdSigned}},
    {"bcd_signed", {F::BcdSigned}},
    {"bcd-signed", {F::BcdSigned}},
    {"packedbcd", {F::PackedBcd}},
    {"packed_bcd", {F::PackedBcd}},
    {"packed-bcd", {F::PackedBcd}},
    {"packedbcdsigned", {F::PackedBcdSigned}},
    {"packed_bcd_signed", {F::PackedBcdSigned}},
    {"packed-bcd-signed", {F::PackedBcdSigned}},
    {"ieee754", family(FF::Ieee754)},
    {"ieee_754", family(FF::Ieee754)},
    {"ieee-754", family(FF::Ieee754)},
    {"ieee754_1985", family(FF::Ieee754_1985)},
    {"ieee754-1985", family(FF::Ieee754_1985)},
    {"ieee_754_1985", family(FF::Ieee754_1985)},
    {"ieee_754-1985", family(FF::Ieee754_1985)},
    {"mil_std_1750a", family(FF::MilStd1750a)},
    {"mil-std-1750a", family(FF::MilStd1750a)},
    {"mil_std-1750a", family(FF::MilStd1750a)},
    {"ti", family(FF::Ti)},
    {"dec", family(FF::Dec)},
    {"ibm", family(FF::Ibm)},
    {"binary", {F::Binary}},
    {"utf8", text(TF::Utf8)},
    {"utf_8", text(TF::Utf8)},
    {"utf-8", text(TF::Utf8)},
    {"utf16", text(TF::Utf16)},
    {"utf_16", text(TF::Utf16)},
    {"utf-16", text(TF::Utf16)},
    {"utf16le", text(TF::Utf16Le)},
    {"utf-16le", text(TF::Utf16Le)},
    {"utf_16_le", text(TF::Utf16Le)},
    {"utf16be", text(TF::Utf16Be)},
    {"utf-16be", text(TF::Utf16Be)},
    {"utf_16_be", text(TF::Utf16Be)},
    {"utf32", text(TF::Utf32)},
    {"utf_32", text(TF::Utf32)},
    {"utf-32", text(TF::Utf32)},
    {"utf32le", text(TF::Utf32Le)},
    {"utf-32le", text(TF::Utf32Le)},
    {"utf_32_le", text(TF::Utf32Le)},
    {"utf32be", text(TF::Utf32Be)},
    {"utf-32be", text(TF::Utf32Be)},
    {"utf_32_be", text(TF::Utf32Be)},
    {"usascii", text(TF::UsAscii)},
    {"us_ascii", text(TF::UsAscii)},
    {"us-ascii", text(TF::UsAscii)},
    {"iso8859_1", text(TF::Iso8859_1)},
    {"iso8859-1", text(TF::Iso8859_1)},
    {"iso_8859_1", text(TF::Iso8859_1)},
    {"iso-8859-1", text(TF::Iso8859_1)},
    {"windows1252", text(TF::Windows1252)},
    {"windows_1252", text(TF::Windows1252)},
    {"windows-1252", text(TF::Windows1252)},
}};

}  // namespace detail

inline constexpr NameTable kPackNames{detail::kPackSpellings};

// The row of an ASCII encoding name in any letter case, or nullptr.
inline const PackEncoding* find_pack_encoding_ascii(const char* name, std::size_t n) noexcept {
    return kPackNames.find_ascii(name, n);
}

// The row of a lower-cased encoding name, or nullptr.
inline const PackEncoding* find_pack_encoding(std::string_view lowered) noexcept {
    return kPackNames.find_ascii(lowered);
}

}  // namespace bitloom::codec
