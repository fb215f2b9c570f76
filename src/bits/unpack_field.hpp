// Cutting one field out of a packet in the unpacking direction. Fields are byte-granular here:
// a field occupies the whole bytes from the one holding its start bit, and its value is
// right-aligned in them (the low three bits of the start bit are not used).
//
// Bit positions are exact: a start offset plus an item offset can exceed 2^64, so positions
// and field ends are 128-bit numbers and never wrap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bits/bit_reverse.hpp"

namespace bitloom::bits {

using u128 = unsigned __int128;

// Where a field lies in the packet: bytes `first` to `first + count - 1`.
struct FieldSpan {
    u128 first;           // start bit / 8
    std::uint64_t count;  // (bits + 7) / 8, at most 2^29
    [[nodiscard]] u128 end() const noexcept { return first + count; }
};

constexpr FieldSpan locate_field(u128 start_bit, std::uint32_t bits) noexcept {
    return {start_bit >> 3, (std::uint64_t{bits} + 7) / 8};
}

// The field value: the first eight field bytes read as a big-endian number. The field bytes are
// the packet bytes in order for byte order big and reversed for little, so for little the value
// is read from the field's last (up to) eight packet bytes as a little-endian number. Bytes after
// the eighth field byte are not used. Reads only the field's own bytes.
inline std::uint64_t field_value(const std::uint8_t* field, std::size_t count, bool little) noexcept {
    const std::size_t used = count < 8 ? count : 8;
    std::uint64_t value = 0;
    if (little) {
        const std::uint8_t* last = field + count;
        for (std::size_t i = 0; i < used; ++i) value = value << 8 | *--last;
    } else {
        for (std::size_t i = 0; i < used; ++i) value = value << 8 | field[i];
    }
    return value;
}

// The bit-order step. Without reversal a width below 64 keeps only the low `bits` bits (the
// padding at the top of the first field byte is cleared). With reversal bit i of the value
// becomes bit bits-1-i, for i below `bits`; a field wider than 64 bits reverses the 64-bit
// value as a whole, as if `bits` were 64.
constexpr std::uint64_t order_bits(std::uint64_t value, std::uint32_t bits, bool reverse) noexcept {
    if (!reverse) return bits >= 64 ? value : value & ((std::uint64_t{1} << bits) - 1);
    if (bits == 0) return 0;
    const std::uint64_t reversed = reverse64(value);
    return bits >= 64 ? reversed : reversed >> (64 - bits);
}

// Decimal digits of a 128-bit number, for messages.
inline std::string to_decimal(u128 value) {
    char digits[40];
    char* p = digits + sizeof digits;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, digits + sizeof digits);
}

}  // namespace bitloom::bits
