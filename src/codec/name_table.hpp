// The lookup of encoding names, written once for the two directions' spelling lists: every
// spelling (ASCII, lower case) with the value it selects, found in any ASCII letter case through
// a small open-addressing hash table built at compile time.
//
// A name is compared as kNameWords little-endian 64-bit words of its bytes, zero above it, with
// its length: byte i of the name is bits 8 * (i % 8) and up of word i / 8. A name longer than
// kMaxNameBytes matches nothing, and a spelling that long, or one listed twice, does not
// compile.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/load_partial.hpp"

namespace bitloom::codec {

inline constexpr std::size_t kNameWords = 3;
inline constexpr std::size_t kMaxNameBytes = 8 * kNameWords;

struct NameWords {
    std::uint64_t word[kNameWords];
    std::size_t length;
};

// Lower-cases the ASCII letters of a word of ASCII bytes (a byte at or above 0x80 stays as it
// is, and so never matches a spelling, whatever happens to the bytes above it).
constexpr std::uint64_t ascii_lower(std::uint64_t word) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t at_least_a = word + ones * (0x80 - 'A');  // top bit: byte >= 'A'
    const std::uint64_t above_z = word + ones * (0x80 - 'Z' - 1);  // top bit: byte > 'Z'
    // Below 0x80 a byte above 'Z' is also at least 'A', so the two differ just for capitals.
    return word | ((at_least_a ^ above_z) & ones * 0x80) >> 2;
}

// The lower-cased words of an ASCII name of at most kMaxNameBytes bytes.
inline NameWords ascii_lowered_words(const unsigned char* chars, std::size_t length) noexcept {
    NameWords out;
    out.length = length;
    for (std::size_t k = 0; k < kNameWords; ++k) {
        const std::size_t done = 8 * k;
        const std::size_t n = length <= done ? 0 : length - done < 8 ? length - done : 8;
        out.word[k] = ascii_lower(load_partial(chars + done, n));
    }
    return out;
}

constexpr NameWords words_of(std::string_view text) noexcept {
    NameWords words{{}, text.size()};
    for (std::size_t i = 0; i < text.size() && i < kMaxNameBytes; ++i) {
        words.word[i / 8] |= std::uint64_t{static_cast<unsigned char>(text[i])} << (8 * (i % 8));
    }
    return words;
}

constexpr bool same(const NameWords& a, const NameWords& b) noexcept {
    bool equal = a.length == b.length;
    for (std::size_t i = 0; i < kNameWords; ++i) equal &= a.word[i] == b.word[i];
    return equal;
}

template <class Value>
struct Spelling {
    std::string_view name;
    Value value;
};

template <class Value, std::size_t N>
class NameTable {
    static constexpr std::size_t kSlots = 256;  // a power of two, well above the spellings
    static constexpr std::uint8_t kEmpty = 0xFF;
    static_assert(N < kEmpty);

public:
    consteval explicit NameTable(const std::array<Spelling<Value>, N>& spellings) {
        slots_.fill(kEmpty);
        for (std::size_t i = 0; i < N; ++i) {
            if (spellings[i].name.size() > kMaxNameBytes) throw "a spelling too long";
            entries_[i] = {words_of(spellings[i].name), spellings[i].value};
            std::size_t slot = slot_of(entries_[i].name);
            while (slots_[slot] != kEmpty) {
                if (same(entries_[slots_[slot]].name, entries_[i].name)) {
                    throw "a spelling listed twice";
                }
                slot = (slot + 1) & (kSlots - 1);
            }
            slots_[slot] = static_cast<std::uint8_t>(i);
        }
    }

    // The value of an already lower-cased name, or nullptr.
    [[nodiscard]] const Value* find(const NameWords& name) const noexcept {
        for (std::size_t slot = slot_of(name);; slot = (slot + 1) & (kSlots - 1)) {
            const std::uint8_t index = slots_[slot];
            if (index == kEmpty) return nullptr;
            if (same(entries_[index].name, name)) return &entries_[index].value;
        }
    }

    // The value of an ASCII name in any letter case, or nullptr: ASCII text lower-cases letter
    // by letter, so the name is lower-cased as it is read.
    [[nodiscard]] const Value* find_ascii(const char* name, std::size_t n) const noexcept {
        if (n > kMaxNameBytes) return nullptr;
        return find(ascii_lowered_words(reinterpret_cast<const unsigned char*>(name), n));
    }
    [[nodiscard]] const Value* find_ascii(std::string_view name) const noexcept {
        return find_ascii(name.data(), name.size());
    }

    [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }

private:
    static constexpr std::size_t slot_of(const NameWords& name) noexcept {
        const std::uint64_t h = (name.word[0] ^ name.word[1] * 0x9E3779B97F4A7C15ULL ^
                                 name.word[2] * 0xC2B2AE3D27D4EB4FULL ^ name.length) *
                                0x165667B19E3779F9ULL;
        return static_cast<std::size_t>(h >> 56) & (kSlots - 1);
    }

    struct Entry {
        NameWords name;
        Value value;
    };
    std::array<Entry, N> entries_{};
    std::array<std::uint8_t, kSlots> slots_{};
};

}  // namespace bitloom::codec
