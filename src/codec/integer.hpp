// Signed integer representations of a bit field: sign-magnitude, ones' complement and two's
// complement. A field value is an unsigned 64-bit integer whose bit 0 is the field's least
// significant bit and whose bit (bits - 1) is its sign bit.
#pragma once

#include <cstdint>

#include "codec/error.hpp"

namespace bitloom::codec {

Result<std::uint64_t> encode_sign_magnitude(std::int64_t value, std::uint32_t bits);
Result<std::uint64_t> encode_ones_complement(std::int64_t value, std::uint32_t bits);
Result<std::uint64_t> encode_twos_complement(std::int64_t value, std::uint32_t bits);

// The decoders never fail. A width of 0 gives 0; widths of 64 and more read the value as a
// 64-bit field.
std::int64_t decode_sign_magnitude(std::uint64_t value, std::uint32_t bits) noexcept;
std::int64_t decode_ones_complement(std::uint64_t value, std::uint32_t bits) noexcept;
std::int64_t decode_twos_complement(std::uint64_t value, std::uint32_t bits) noexcept;

}  // namespace bitloom::codec
