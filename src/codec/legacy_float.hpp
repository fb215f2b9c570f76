// The legacy floating-point decoders, chosen at compile time and inline, for loops over many
// values of one format: IEEE 754-1985 f32/f64/f80, MIL-STD-1750A f32/f48, DEC VAX F/D, IBM
// hexadecimal short/long and TI TMS320 f32/f40. One value at a time goes through the format
// table (codec/format.hpp), whose decoders these are.
#pragma once

#include <cstdint>
#include <type_traits>

#include "codec/format.hpp"

namespace bitloom::codec {

// The smallest unsigned type that holds a pattern of the format.
template <Format F>
using LegacyPattern =
    std::conditional_t<format_row(F).width <= 32, std::uint32_t,
                       std::conditional_t<format_row(F).width <= 64, std::uint64_t, u128>>;

namespace detail {
template <auto Decode>
inline double call_direct(u128 pattern) noexcept {
    return Decode(pattern);
}
}  // namespace detail

// The format's decoder from its table row, called directly and inline: a loop instantiated for
// one format calls no function per value (and vectorises for the 32-bit formats). Same results
// as decode_float.
template <Format F>
inline double decode_legacy(LegacyPattern<F> pattern) noexcept {
    static_assert(is_legacy_float(F));
    return detail::call_direct<format_row(F).decode>(pattern);
}

}  // namespace bitloom::codec
