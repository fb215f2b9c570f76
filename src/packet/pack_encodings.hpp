// The encoding names of the packing direction, as data: every accepted spelling (lower case)
// with what produces its field, and the width rows of the floating-point families.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "codec/error.hpp"
#include "codec/reserved.hpp"
#include "codec/text/text.hpp"
#include "packet/load_partial.hpp"

namespace bitloom::packet {

enum class Produce : std::uint8_t {
    Unsigned,         // the value itself, range-checked against the width
    TwosComplement,
    OnesComplement,
    SignMagnitude,
    UnpackedBcd,
    UnpackedBcdSigned,
    PackedBcd,
    PackedBcdSigned,
    Float,   // a floating-point family: `detail` is a FloatFamily
    Binary,  // a byte sequence
    Text,    // a text codec: `detail` is a codec::TextForm
};

enum class FloatFamily : std::uint8_t { Ieee754, Ieee754_1985, MilStd1750a, Ti, Dec, Ibm };

struct PackEncoding {
    Produce produce;
    std::uint8_t detail = 0;
};

// How a floating-point field of one width is produced.
enum class FloatCodec : std::uint8_t { F16, F32, F64, F128, Reserved };

struct FloatWidth {
    std::uint32_t bits;
    bool single;  // the value is converted to binary32 (else binary64)
    FloatCodec codec;
    codec::ReservedFormat reserved = codec::ReservedFormat::TiF32;  // for FloatCodec::Reserved
};

struct FloatFamilyRow {
    const char* label;      // as the width message names the family
    const char* supported;  // the widths, as the width message lists them
    std::array<FloatWidth, 4> widths;
    std::uint8_t count;
};

namespace detail {
using RF = codec::ReservedFormat;
using FC = FloatCodec;
}  // namespace detail

// Indexed by FloatFamily.
inline constexpr FloatFamilyRow kFloatFamilies[] = {
    {"IEEE 754", "16, 32, 64, 128",
     {{{16, true, detail::FC::F16}, {32, true, detail::FC::F32}, {64, false, detail::FC::F64},
       {128, false, detail::FC::F128}}},
     4},
    {"IEEE 754-1985", "32, 64, 80",
     {{{32, true, detail::FC::Reserved, detail::RF::Ieee754_1985F32},
       {64, false, detail::FC::Reserved, detail::RF::Ieee754_1985F64},
       {80, false, detail::FC::Reserved, detail::RF::Ieee754_1985F80}}},
     3},
    {"MIL-STD-1750A", "32, 48",
     {{{32, true, detail::FC::Reserved, detail::RF::MilStd1750aF32},
       {48, false, detail::FC::Reserved, detail::RF::MilStd1750aF48}}},
     2},
    {"TI float", "32, 40",
     {{{32, true, detail::FC::Reserved, detail::RF::TiF32},
       {40, false, detail::FC::Reserved, detail::RF::TiF40}}},
     2},
    {"DEC float", "32, 64",
     {{{32, true, detail::FC::Reserved, detail::RF::DecF32},
       {64, false, detail::FC::Reserved, detail::RF::DecF64}}},
     2},
    {"IBM float", "32, 64",
     {{{32, true, detail::FC::Reserved, detail::RF::IbmF32},
       {64, false, detail::FC::Reserved, detail::RF::IbmF64}}},
     2},
};

// "Unsupported <family> bit width: <w> (supported: <widths>)".
[[gnu::cold, gnu::noinline]] inline codec::CodecError unsupported_float_width(
    const FloatFamilyRow& family, std::uint32_t w) {
    return codec::value_error(std::string("Unsupported ") + family.label + " bit width: " +
                              std::to_string(w) + " (supported: " + family.supported + ")");
}

// The row of a family for a width, or nullptr.
constexpr const FloatWidth* float_width(const FloatFamilyRow& family, std::uint32_t w) noexcept {
    for (int i = 0; i < family.count; ++i) {
        if (family.widths[i].bits == w) return &family.widths[i];
    }
    return nullptr;
}

struct PackSpelling {
    std::string_view name;
    PackEncoding encoding;
};

namespace detail {

constexpr PackEncoding family(FloatFamily f) {
    return {Produce::Float, static_cast<std::uint8_t>(f)};
}
constexpr PackEncoding text(codec::TextForm form) {
    return {Produce::Text, static_cast<std::uint8_t>(form)};
}

using TF = codec::TextForm;
using P = Produce;
using FF = FloatFamily;

// Every accepted spelling, each listed once; lookup is on the lower-cased name.
constexpr PackSpelling kSpellings[] = {
    {"unsigned", {P::Unsigned}},
    {"twoscomplement", {P::TwosComplement}},
    {"twos_complement", {P::TwosComplement}},
    {"twos-complement", {P::TwosComplement}},
    {"onescomplement", {P::OnesComplement}},
    {"ones_complement", {P::OnesComplement}},
    {"ones-complement", {P::OnesComplement}},
    {"signmagnitude", {P::SignMagnitude}},
    {"sign_magnitude", {P::SignMagnitude}},
    {"sign-magnitude", {P::SignMagnitude}},
    {"bcd", {P::UnpackedBcd}},
    {"bcdsigned", {P::UnpackedBcdSigned}},
    {"bcd_signed", {P::UnpackedBcdSigned}},
    {"bcd-signed", {P::UnpackedBcdSigned}},
    {"packedbcd", {P::PackedBcd}},
    {"packed_bcd", {P::PackedBcd}},
    {"packed-bcd", {P::PackedBcd}},
    {"packedbcdsigned", {P::PackedBcdSigned}},
    {"packed_bcd_signed", {P::PackedBcdSigned}},
    {"packed-bcd-signed", {P::PackedBcdSigned}},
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
    {"binary", {P::Binary}},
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
};

// Spellings are found through a small open-addressing hash table built at compile time. A name
// is compared as three little-endian 64-bit words of its bytes, zero-padded (every spelling is
// at most 24 bytes long), with its length.
inline constexpr std::size_t kWordBytes = 24;

struct NameWords {
    std::uint64_t w[3];
    std::size_t n;
};

constexpr NameWords words_of(std::string_view name) noexcept {
    NameWords out{{0, 0, 0}, name.size()};
    for (std::size_t i = 0; i < name.size() && i < kWordBytes; ++i) {
        out.w[i / 8] |= std::uint64_t{static_cast<std::uint8_t>(name[i])} << (8 * (i % 8));
    }
    return out;
}

constexpr std::size_t words_hash(const NameWords& name) noexcept {
    const std::uint64_t h = (name.w[0] ^ name.w[1] * 0x9E3779B97F4A7C15ull ^
                             name.w[2] * 0xC2B2AE3D27D4EB4Full ^ name.n) *
                            0x165667B19E3779F9ull;
    return static_cast<std::size_t>(h >> 56);
}

// Eight bytes of ASCII text with their capital letters in lower case.
constexpr std::uint64_t fold_ascii(std::uint64_t x) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ull;
    const std::uint64_t at_least_a = x + (0x80 - 'A') * ones;  // top bit: byte >= 'A'
    const std::uint64_t above_z = x + (0x80 - 'Z' - 1) * ones;  // top bit: byte > 'Z'
    const std::uint64_t capital = (at_least_a ^ above_z) & 0x80 * ones;
    return x | capital >> 2;
}

// An ASCII letter in lower case; every other byte as it is.
constexpr std::uint32_t fold(char c) noexcept {
    const auto b = static_cast<std::uint8_t>(c);
    return b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b;
}

inline constexpr std::size_t kSlots = 256;  // a power of two, about four times the spellings
inline constexpr std::uint8_t kEmpty = 0xFF;

constexpr bool same(const NameWords& a, const NameWords& b) noexcept {
    return a.n == b.n && a.w[0] == b.w[0] && a.w[1] == b.w[1] && a.w[2] == b.w[2];
}

inline constexpr auto kSpellingWords = [] {
    std::array<NameWords, std::size(kSpellings)> words{};
    for (std::size_t i = 0; i < words.size(); ++i) words[i] = words_of(kSpellings[i].name);
    return words;
}();

constexpr auto build_slots() {
    std::array<std::uint8_t, kSlots> slots{};
    slots.fill(kEmpty);
    for (std::size_t i = 0; i < std::size(kSpellings); ++i) {
        if (kSpellings[i].name.size() > kWordBytes) throw "spelling too long";
        std::size_t slot = words_hash(kSpellingWords[i]) & (kSlots - 1);
        while (slots[slot] != kEmpty) {
            // A spelling listed twice does not compile.
            if (same(kSpellingWords[slots[slot]], kSpellingWords[i])) throw "duplicate spelling";
            slot = (slot + 1) & (kSlots - 1);
        }
        slots[slot] = static_cast<std::uint8_t>(i);
    }
    return slots;
}

inline constexpr auto kSlotTable = build_slots();

}  // namespace detail

static_assert(std::size(detail::kSpellings) == 65);
static_assert(std::endian::native == std::endian::little,
              "names are read as little-endian words");

// The row of a name given as words, or nullptr.
inline const PackEncoding* find_pack_encoding(const detail::NameWords& name) noexcept {
    std::size_t slot = detail::words_hash(name) & (detail::kSlots - 1);
    while (detail::kSlotTable[slot] != detail::kEmpty) {
        const std::uint8_t index = detail::kSlotTable[slot];
        if (detail::same(detail::kSpellingWords[index], name)) {
            return &detail::kSpellings[index].encoding;
        }
        slot = (slot + 1) & (detail::kSlots - 1);
    }
    return nullptr;
}

// The row of an ASCII encoding name in any letter case, or nullptr: ASCII text lower-cases
// letter by letter, so the name is lower-cased as it is read.
inline const PackEncoding* find_pack_encoding_ascii(const char* name, std::size_t n) noexcept {
    if (n > detail::kWordBytes) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(name);
    detail::NameWords words{{0, 0, 0}, n};
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t done = 8 * k;
        const std::size_t count = n <= done ? 0 : n - done < 8 ? n - done : 8;
        words.w[k] = detail::fold_ascii(load_partial(bytes + done, count));
    }
    return find_pack_encoding(words);
}

// The row of a lower-cased encoding name, or nullptr.
inline const PackEncoding* find_pack_encoding(std::string_view lowered) noexcept {
    return find_pack_encoding_ascii(lowered.data(), lowered.size());
}

}  // namespace bitloom::packet
