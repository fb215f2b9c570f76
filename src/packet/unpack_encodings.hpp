// The encoding names of the unpacking direction: each accepted spelling (after lower-casing)
// selects one decoding. This direction has its own spellings; the packing direction's table is
// a different one.
#pragma once

#include <cstdint>
#include <string_view>

#include "codec/reserved.hpp"
#include "codec/text.hpp"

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

// The decoding selected by an already lower-cased name, or nullptr when the name is not listed.
const Decoding* find_unpack_decoding(std::string_view lowered) noexcept;

}  // namespace bitloom::packet
