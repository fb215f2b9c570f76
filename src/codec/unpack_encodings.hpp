// The encoding names of the unpacking direction: each accepted spelling (after lower-casing)
// selects one format. This direction has its own spellings; the packing direction's table is a
// different one (packet/pack_encodings.hpp).
#pragma once

#include <span>

#include "codec/format.hpp"
#include "codec/name_table.hpp"

namespace bitloom::codec {

// A format of fixed width where a float is named; never a family. In this direction
// ISO-8859-1 text is decoded inline, every byte to the code point of its value.
using Decoding = codec::Selection;

// The decoding selected by an already lower-cased name, or nullptr when the name is not listed.
const Decoding* find_unpack_decoding(const NameWords& lowered) noexcept;

// Every spelling with its decoding: a row's spellings together, its first spelling first.
std::span<const Spelling<Decoding>> unpack_spellings() noexcept;

// The same for an ASCII name in any letter case.
inline const Decoding* find_unpack_decoding_ascii(const char* name, std::size_t n) noexcept {
    if (n > kMaxNameBytes) return nullptr;
    return find_unpack_decoding(ascii_lowered_words(reinterpret_cast<const unsigned char*>(name), n));
}

}  // namespace bitloom::codec
