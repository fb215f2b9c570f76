/*
 * Encodes a signed 64-bit integer into a field of the given width as sign-magnitude, ones'
 * complement or two's complement, and decodes such a field back. Each encoder first checks the
 * width, then checks that the value fits, and returns a value_error if either check fails. The
 * decoders never fail. Both directions rely on mask, and the encoders also use magnitude to find
 * the absolute value without signed overflow.
 */
#include "codec/integer.hpp"

#include <string>

namespace bitloom::codec {
namespace {

// mask(n): the n low bits set; n may be 0 to 64.
constexpr std::uint64_t mask(std::uint32_t n) noexcept {
    // The 64-and-over branch is needed because shifting a 64-bit value by 64 is undefined.
    return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

// The magnitude of a signed value as unsigned, so that -2^63 gives 2^63.
constexpr std::uint64_t magnitude(std::int64_t value) noexcept {
    const auto bits = static_cast<std::uint64_t>(value);
    // Negating in unsigned arithmetic means INT64_MIN does not overflow.
    return value < 0 ? std::uint64_t{0} - bits : bits;
}

[[gnu::cold]] CodecError too_large(const char* prefix, std::int64_t value, const char* middle,
                                   std::uint32_t bits) {
    return value_error(std::string(prefix) + std::to_string(value) + middle +
                       std::to_string(bits) + " bits");
}

}  // namespace

Result<std::uint64_t> encode_sign_magnitude(std::int64_t value, std::uint32_t bits) {
    if (bits < 2 || bits > 64) {
        return value_error("bits must be between 2 and 64 for sign-magnitude encoding");
    }
    const std::uint32_t sign = bits - 1;
    const std::uint64_t m = magnitude(value);
    // The magnitude must fit in the bits below the sign bit. For example, with 4 bits, -8 gives m
    // = 8, and 8 >> 3 = 1, so it fails.
    if ((m >> sign) != 0) return too_large("Magnitude of ", value, " is too large for ", bits);
    // For example, -5 in 4 bits gives 8 + 5 = 13, which is 0b1101.
    return value < 0 ? (std::uint64_t{1} << sign) + m : m;
}

Result<std::uint64_t> encode_ones_complement(std::int64_t value, std::uint32_t bits) {
    if (bits > 64) return value_error("bits must be <= 64 for ones' complement encoding");
    const auto raw = static_cast<std::uint64_t>(value);
    if (value >= 0) {
        // A 64-bit field holds every non-negative int64, so no check is needed.
        if (bits == 64) return raw;
        // A width of 0 holds only zero: every bit of a non-zero value is excess.
        if (bits == 0 ? value != 0 : (raw >> (bits - 1)) != 0) {
            return too_large("Value ", value, " is too large for ", bits);
        }
        return raw;
    }
    if (bits == 64) {
        if (value == INT64_MIN) {
            return too_large("Value ", value, " is too large (magnitude) for ", bits);
        }
        // At 64 bits, ~|v| equals v - 1, so -1 encodes as 0xFF...FE.
        return static_cast<std::uint64_t>(value - 1);
    }
    if (bits == 0 || (magnitude(value) >> (bits - 1)) != 0) {
        return too_large("Value ", value, " is too large (magnitude) for ", bits);
    }
    // Adding the mask subtracts 1 modulo 2^bits. For -5 in 4 bits, 1011 + 1111 = 11010, and
    // masking gives 1010.
    return (raw + mask(bits)) & mask(bits);
}

Result<std::uint64_t> encode_twos_complement(std::int64_t value, std::uint32_t bits) {
    if (bits > 64) return value_error("bits must be <= 64 for two's complement encoding");
    if (bits == 64) return static_cast<std::uint64_t>(value);
    // A width of 0 holds only zero, so its range is 0 to 0.
    const std::int64_t max = bits == 0 ? 0 : static_cast<std::int64_t>(mask(bits - 1));
    // For example, 8 bits gives a range of -128 to 127.
    const std::int64_t min = bits == 0 ? 0 : -max - 1;
    if (value < min || value > max) {
        return value_error("Value " + std::to_string(value) + " out of range for " +
                           std::to_string(bits) + " bits (range: " + std::to_string(min) +
                           " to " + std::to_string(max) + ")");
    }
    return static_cast<std::uint64_t>(value) & mask(bits);
}

std::int64_t decode_sign_magnitude(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    // Widths above 64 are read as 64.
    const std::uint32_t sign = (bits > 64 ? 64 : bits) - 1;
    const auto m = static_cast<std::int64_t>(value & mask(sign));
    // A pattern with only the sign bit set decodes to 0.
    return ((value >> sign) & 1) != 0 ? -m : m;
}

std::int64_t decode_ones_complement(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    if (bits >= 64) {
        // Adding 1 to a negative number never overflows.
        return static_cast<std::int64_t>(value) + static_cast<std::int64_t>(value >> 63);
    }
    if (((value >> (bits - 1)) & 1) == 0) return static_cast<std::int64_t>(value);
    // For example, in 4 bits, 0b1010 (10) gives 10 - 16 + 1 = -5.
    return static_cast<std::int64_t>(value - (std::uint64_t{1} << bits) + 1);
}

std::int64_t decode_twos_complement(std::uint64_t value, std::uint32_t bits) noexcept {
    if (bits == 0) return 0;
    if (bits >= 64) return static_cast<std::int64_t>(value);
    if (((value >> (bits - 1)) & 1) == 0) return static_cast<std::int64_t>(value);
    // For example, in 4 bits, 0b1011 gives (0 - 11) & 15 = 5, so the result is -5.
    return -static_cast<std::int64_t>((std::uint64_t{0} - value) & mask(bits));
}

}  // namespace bitloom::codec
