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

}  // namespace bitloom::codec
