// Packet error control: the 16-bit check values CCSDS packets carry in a trailing field, computed
// over many packets of one buffer at once. No Python here; the pass reads plain memory and runs
// without the interpreter lock.
//
// - CRC-16/CCITT: polynomial 0x1021, initial value 0xFFFF, no reflection, no final xor, over the
//   packet's bytes before the field (the check value of "123456789" is 0x29B1). The field holds
//   the CRC itself.
// - The ISO 8473 checksum (Fletcher's, modulo 255): C0 and C1 start at 0; for each byte B,
//   C0 = (C0 + B) mod 255 and C1 = (C1 + C0) mod 255. For a field at the end of the bytes it
//   covers, the two bytes it holds are CK1 = -(C0 + C1) and CK2 = C1 (modulo 255, 0 written as
//   255), so that the sums taken over the bytes and the field together are both 0 modulo 255:
//   that is the check.
#pragma once

#include <cstdint>
#include <vector>

namespace bitloom::stream {

enum class CheckKind : std::uint8_t { Crc16, Iso };

// CRC-16/CCITT of `size` bytes, table-driven.
std::uint16_t crc16_ccitt(const std::uint8_t* data, std::uint64_t size);

// The two check bytes (CK1 in the high byte) the ISO checksum puts after `size` bytes.
std::uint16_t iso_checksum(const std::uint8_t* data, std::uint64_t size);

struct Checks {
    std::vector<std::uint16_t> computed;  // the value each packet's field should hold
    std::vector<std::uint8_t> ok;         // 1 where the field passes the check
};

// Checks the packets at `offsets` in the `size` bytes at `data`: each one's check field is the
// 2 bytes (big-endian) at its field byte into it and covers the bytes before. The field byte is
// field_bytes[i] for packet i with `each`, else field_bytes[0] for all. Every packet must lie in
// the buffer up to the field's end (the caller makes sure). Throws nothing but std::bad_alloc.
Checks check_packets(const std::uint8_t* data, const std::uint64_t* offsets, std::uint64_t count,
                     const std::uint64_t* field_bytes, bool each, CheckKind kind);

}  // namespace bitloom::stream
