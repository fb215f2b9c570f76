/*
 * Builds, at compile time, an open-addressing table from every spelling in kRows to the Decoding
 * of its row, and answers lookups of an already lower-cased name from it. A spelling's bytes are
 * packed into NameWords, hashed to a slot, and placed by linear probing. find_unpack_decoding
 * probes the same way from the same slot. The table lives in constant data, so lookups allocate
 * nothing.
 */
#include "packet/unpack_encodings.hpp"

#include <array>
#include <cstddef>

namespace bitloom::packet {
namespace {

using codec::ReservedFormat;
using codec::TextForm;

struct Row {
    Decoding decoding;
    // Three slots, because only latin1 needs all of them. The empty slots are skipped when the
    // table is built.
    std::array<const char*, 3> spellings;  // unused slots stay null
};

// Every text form shares Decode::Text and differs only in `form`. Latin1 is its own Decode and is
// not built here.
constexpr Decoding text(TextForm form) { return {Decode::Text, false, form}; }
constexpr Decoding reserved(ReservedFormat format, const char* own_message = nullptr) {
    // The Utf8 form is only a filler for a reserved row. A null own_message leaves the wording to
    // the reserved codec.
    return {Decode::Reserved, false, TextForm::Utf8, format, own_message};
}

// Every spelling is listed once, beside the decoding it selects. Multi-word names are spelled
// with all underscores or all hyphens, never a mixture; the integer names have no hyphen form.
constexpr Row kRows[] = {
    {{Decode::Unsigned}, {"unsigned"}},
    {{Decode::TwosComplement}, {"twos_complement", "twoscomplement"}},
    {{Decode::OnesComplement}, {"ones_complement", "onescomplement"}},
    {{Decode::SignMagnitude}, {"sign_magnitude", "signmagnitude"}},
    {{Decode::F16}, {"ieee754_f16", "ieee754-f16"}},
    {{Decode::F32}, {"ieee754_f32", "ieee754-f32"}},
    {{Decode::F64}, {"ieee754_f64", "ieee754-f64"}},
    {{Decode::F128}, {"ieee754_f128", "ieee754-f128"}},
    {{Decode::PackedBcd, false}, {"packed_bcd", "packed-bcd"}},
    {{Decode::PackedBcd, true}, {"packed_bcd_signed", "packed-bcd-signed"}},
    {{Decode::Bcd, false}, {"bcd"}},
    {{Decode::Bcd, true}, {"bcd_signed", "bcd-signed"}},
    {text(TextForm::Utf8), {"utf8", "utf-8"}},
    {text(TextForm::Utf16), {"utf16", "utf-16"}},
    {text(TextForm::Utf16Le), {"utf16le", "utf-16le"}},
    {text(TextForm::Utf16Be), {"utf16be", "utf-16be"}},
    {text(TextForm::Utf32), {"utf32", "utf-32"}},
    {text(TextForm::Utf32Le), {"utf32le", "utf-32le"}},
    {text(TextForm::Utf32Be), {"utf32be", "utf-32be"}},
    {text(TextForm::UsAscii), {"us_ascii", "us-ascii"}},
    {{Decode::Latin1}, {"latin1", "iso_8859_1", "iso-8859-1"}},
    {text(TextForm::Windows1252), {"windows_1252", "windows-1252"}},
    {reserved(ReservedFormat::TiF32, "TI f32 format not yet implemented"), {"ti_f32", "ti-f32"}},
    {reserved(ReservedFormat::TiF40), {"ti_f40", "ti-f40"}},
    {reserved(ReservedFormat::DecF32, "DEC f32 format not yet implemented"),
     {"dec_f32", "dec-f32"}},
    {reserved(ReservedFormat::DecF64), {"dec_f64", "dec-f64"}},
    {reserved(ReservedFormat::IbmF32), {"ibm_f32", "ibm-f32"}},
    {reserved(ReservedFormat::IbmF64), {"ibm_f64", "ibm-f64"}},
    {reserved(ReservedFormat::Ieee754_1985F32, "IEEE 754-1985 f32 format not yet implemented"),
     {"ieee754_1985_f32", "ieee754-1985-f32"}},
    {reserved(ReservedFormat::Ieee754_1985F64), {"ieee754_1985_f64", "ieee754-1985-f64"}},
    {reserved(ReservedFormat::Ieee754_1985F80), {"ieee754_1985_f80", "ieee754-1985-f80"}},
    {reserved(ReservedFormat::MilStd1750aF32), {"mil_std_1750a_f32", "mil-std-1750a-f32"}},
    {reserved(ReservedFormat::MilStd1750aF48), {"mil_std_1750a_f48", "mil-std-1750a-f48"}},
};

constexpr std::size_t kSlots = 256;  // a power of two, well above the number of spellings

// The hash is seeded with the length, then mixes each word by xor and a multiply with an odd
// 64-bit constant. The slot is taken from the top byte: h >> 56 already lies in 0..255, so the
// mask only matters if kSlots shrinks.
constexpr std::size_t slot_of(const NameWords& name) noexcept {
    std::uint64_t h = name.length;
    for (std::size_t i = 0; i < kNameWords; ++i) h = (h ^ name.word[i]) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(h >> 56) & (kSlots - 1);
}

struct Slot {
    NameWords name;
    const Decoding* decoding;  // null: an empty slot
};

// An open-addressing table of every spelling, built at compile time.
constexpr auto kTable = [] {
    // The table has 65 spellings in 256 slots, so it is never full and every probe reaches an
    // empty slot.
    std::array<Slot, kSlots> table{};
    for (const Row& row : kRows) {
        for (const char* spelling : row.spellings) {
            if (spelling == nullptr) continue;
            const NameWords name = words_of(spelling);
            // A throw reached during constant evaluation stops the build. A spelling that is too
            // long or listed twice therefore fails to compile rather than misbehaving at run time.
            if (name.length > 8 * kNameWords) throw "a spelling longer than the name words";
            std::size_t slot = slot_of(name);
            while (table[slot].decoding != nullptr) {
                if (same(table[slot].name, name)) throw "a spelling listed twice";
                // Probing wraps from slot 255 to slot 0.
                slot = (slot + 1) & (kSlots - 1);
            }
            table[slot] = {name, &row.decoding};
        }
    }
    return table;
}();

}  // namespace

// The length check comes first because too-long names keep zero words. Probing stops at the first
// empty slot (a miss) or at a slot whose words and length both match.
const Decoding* find_unpack_decoding(const NameWords& lowered) noexcept {
    if (lowered.length > 8 * kNameWords) return nullptr;
    for (std::size_t slot = slot_of(lowered);; slot = (slot + 1) & (kSlots - 1)) {
        const Slot& entry = kTable[slot];
        if (entry.decoding == nullptr) return nullptr;
        if (same(entry.name, lowered)) return entry.decoding;
    }
}

}  // namespace bitloom::packet
