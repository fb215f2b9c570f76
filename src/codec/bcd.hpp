// Packed BCD (a digit per nibble, optional sign nibble) and unpacked BCD (a digit per byte;
// signed as zoned decimal). Fields are exchanged as unsigned 64-bit field values.
#pragma once

#include <cstdint>

#include "codec/error.hpp"

namespace bitloom::codec {

Result<std::uint64_t> encode_packed_bcd(std::int64_t value, std::uint32_t bits, bool is_signed);
Result<std::int64_t> decode_packed_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed);

Result<std::uint64_t> encode_unpacked_bcd(std::int64_t value, std::uint32_t bits, bool is_signed);
Result<std::int64_t> decode_unpacked_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed);

// Unsigned packed BCD of up to 16 digits in a few word operations, for loops over many values
// (the column loops): what encode_packed_bcd and decode_packed_bcd compute for the values they
// accept, with the checks left to the caller.

// Nibbles of `field` (restricted to `digits`, a mask of whole nibbles) above 9: a nibble is above
// 9 when its top bit is set together with either of the two below it. Nonzero for a bad field.
[[nodiscard]] constexpr std::uint64_t packed_bcd_bad(std::uint64_t field, std::uint64_t digits) noexcept {
    field &= digits;
    return (field >> 3) & ((field >> 2) | (field >> 1)) & 0x1111111111111111 & digits;
}

// The value of 16 nibbles of digits 0-9: summed in pairs, quads and octets.
[[nodiscard]] constexpr std::uint64_t packed_bcd_value(std::uint64_t v) noexcept {
    v = (v & 0x0F0F0F0F0F0F0F0F) + ((v >> 4) & 0x0F0F0F0F0F0F0F0F) * 10;
    v = (v & 0x00FF00FF00FF00FF) + ((v >> 8) & 0x00FF00FF00FF00FF) * 100;
    v = (v & 0x0000FFFF0000FFFF) + ((v >> 16) & 0x0000FFFF0000FFFF) * 10000;
    return (v & 0xFFFFFFFF) + (v >> 32) * 100000000;
}

// The field of a value below 10^16, four digits at a time.
[[nodiscard]] constexpr std::uint64_t packed_bcd_field(std::uint64_t value) noexcept {
    std::uint64_t field = 0;
    for (unsigned shift = 0; value != 0; shift += 16, value /= 10000) {
        const auto four = static_cast<std::uint32_t>(value % 10000);
        const std::uint32_t high = four / 100;
        const std::uint32_t low = four % 100;
        field |= std::uint64_t{(high / 10) << 12 | (high % 10) << 8 | (low / 10) << 4 | (low % 10)}
                 << shift;
    }
    return field;
}

}  // namespace bitloom::codec
