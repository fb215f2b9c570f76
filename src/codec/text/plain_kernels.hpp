// The entries of an implementation object (kernels.hpp) for steps that its instruction set
// does no faster than the scalar code: the block routines do nothing and leave the input to
// the form's scalar code, and the pairing check of UTF-16 runs as the compiler vectorises it
// for the baseline.
#pragma once

#include "codec/text/kernels.hpp"
#include "codec/text/units.hpp"

namespace bitloom::codec::text::plain {

template <class In, class Out>
inline std::size_t no_blocks(const In*, std::size_t, Out*&) noexcept {
    return 0;
}

template <class Unit>
inline std::size_t no_utf8_blocks(const Unit*, std::size_t, u8*&, u32&) noexcept {
    return 0;
}

inline bool no_utf8_scan(const u8*, std::size_t, DecodedText&) noexcept { return false; }

template <bool Little>
inline std::size_t utf16_pairs(const u8* s, std::size_t first, std::size_t units,
                               u16& mismatched) noexcept {
    return count_pairs<Little>(s, first, units, mismatched);
}

}  // namespace bitloom::codec::text::plain
