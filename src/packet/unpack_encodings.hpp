// The encoding names of the unpacking direction: each accepted spelling (after lower-casing)
// selects one decoding. This direction has its own spellings; the packing direction's table is
// a different one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstring>
#include <cstdint>
#include <string_view>

#include "codec/reserved.hpp"
#include "codec/text/text.hpp"
#include "packet/load_partial.hpp"

namespace bitloom::packet {

enum class Decode : std::uint8_t {
    Unsigned,
    TwosComplement,
    OnesComplement,
    SignMagnitude,
    F16,
    F32,
    F64,
    F128,       // fails: no binary128 decoding from a packet field
    PackedBcd,  // signed flag in Decoding::is_signed
    Bcd,        // unpacked BCD / zoned decimal; signed flag in Decoding::is_signed
    Latin1,     // decoded inline, every byte to the code point of its value
    Text,       // through the text codecs, form in Decoding::form
    Reserved,   // fails with NotImplementedError
};

struct Decoding {
    Decode how;
    bool is_signed = false;
    codec::TextForm form = codec::TextForm::Utf8;
    codec::ReservedFormat reserved = codec::ReservedFormat::TiF32;
    // For three reserved names the recipe processor answers with its own message instead of
    // calling the reserved codec.
    const char* own_message = nullptr;
};

// A lower-cased name as three words, compared without memcmp: byte i of the name is bits
// 8 * (i % 8) and up of word i / 8, the bytes after the name are zero. A name longer than
// kNameWords * 8 bytes matches nothing.
inline constexpr std::size_t kNameWords = 3;
struct NameWords {
    std::uint64_t word[kNameWords];
    std::size_t length;
};

// Lower-cases the ASCII letters of a word of ASCII bytes (every byte below 0x80).
constexpr std::uint64_t ascii_lower(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t at_least_a = word + ones * (0x80 - 'A');
    const std::uint64_t above_z = word + ones * (0x80 - 'Z' - 1);
    return word | ((at_least_a & ~above_z & ones * 0x80) >> 2);
}

// The lower-cased words of an ASCII name. A name too long for the words keeps only its length,
// which no spelling has.
inline void ascii_lowered_words(const unsigned char* chars, std::size_t length,
                                NameWords& out) noexcept {
    out.length = length;
    for (std::size_t k = 0; k < kNameWords; ++k) {
        const std::size_t done = 8 * k;
        const std::size_t n = length <= done ? 0 : length - done < 8 ? length - done : 8;
        out.word[k] = length > 8 * kNameWords ? 0 : ascii_lower(load_partial(chars + done, n));
    }
}

inline constexpr NameWords words_of(std::string_view text) noexcept {
    NameWords words{{}, text.size()};
    for (std::size_t i = 0; i < text.size(); ++i) {
        words.word[i / 8] |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i % 8));
    }
    return words;
}

inline constexpr bool same(const NameWords& a, const NameWords& b) noexcept {
    bool equal = a.length == b.length;
    for (std::size_t i = 0; i < kNameWords; ++i) equal &= a.word[i] == b.word[i];
    return equal;
}

// The decoding selected by an already lower-cased name, or nullptr when the name is not listed.
const Decoding* find_unpack_decoding(const NameWords& lowered) noexcept;

}  // namespace bitloom::packet
