#include "codec/bcd.hpp"

#include <algorithm>
#include <string>

namespace bitloom::codec {
namespace {

// A 64-bit field value holds 16 nibbles and 8 bytes; positions above them read as zero.
constexpr std::uint32_t kNibbles = 16;
constexpr std::uint32_t kBytes = 8;

// The magnitude of a signed value as unsigned, so that -2^63 gives 2^63.
constexpr std::uint64_t magnitude(std::int64_t value) noexcept {
    const auto raw = static_cast<std::uint64_t>(value);
    return value < 0 ? std::uint64_t{0} - raw : raw;
}

[[gnu::cold, gnu::noinline]] CodecError too_many_digits(std::int64_t value,
                                                        std::uint32_t capacity) {
    return value_error("Value " + std::to_string(value) + " has too many digits for " +
                       std::to_string(capacity) + " BCD digits");
}

[[gnu::cold, gnu::noinline]] CodecError invalid_digit(std::uint32_t digit) {
    return value_error("Invalid BCD digit: " + std::to_string(digit) + " (must be 0-9)");
}

// "<prefix>0xHH<suffix>", the byte as two upper-case hexadecimal digits.
[[gnu::cold, gnu::noinline]] CodecError byte_error(const char* prefix, std::uint32_t byte,
                                                   const char* suffix) {
    constexpr char kHex[] = "0123456789ABCDEF";
    const char hex[] = {'0', 'x', kHex[(byte >> 4) & 0xF], kHex[byte & 0xF], '\0'};
    return value_error(std::string(prefix) + hex + suffix);
}

// Splits the magnitude into `capacity` decimal digits, least significant first, each placed
// `stride` bits above the previous one starting at bit `first`. Returns false when the
// magnitude has more digits than that.
inline bool spread_digits(std::uint64_t m, std::uint32_t capacity, std::uint32_t first,
                          std::uint32_t stride, std::uint64_t& field) noexcept {
    std::uint32_t shift = first;
    for (std::uint32_t k = 0; k < capacity && m != 0; ++k, shift += stride) {
        field |= (m % 10) << shift;
        m /= 10;
    }
    return m == 0;
}

}  // namespace

// ---- packed BCD: one digit per nibble; signed, the sign code takes nibble 0 -----------------

Result<std::uint64_t> encode_packed_bcd(std::int64_t value, std::uint32_t bits, bool is_signed) {
    if (bits < 4) return value_error("bits must be >= 4 for packed BCD");
    if (value < 0 && !is_signed) return value_error("Cannot encode negative value in unsigned BCD");
    // Nibble positions beyond the 64-bit result cannot hold a digit, so a wide field admits no
    // more digits than the result carries instead of dropping the excess.
    const std::uint32_t nibbles = std::min(bits / 4, kNibbles);
    const std::uint32_t capacity = is_signed ? nibbles - 1 : nibbles;
    std::uint64_t field = is_signed ? (value < 0 ? 0xD : 0xC) : 0;
    if (!spread_digits(magnitude(value), capacity, is_signed ? 4 : 0, 4, field)) {
        return too_many_digits(value, capacity);
    }
    return field;
}

Result<std::int64_t> decode_packed_bcd(std::uint64_t value, std::uint32_t bits, bool is_signed) {
    if (bits < 4) return std::int64_t{0};
    const std::uint32_t nibbles = std::min(bits / 4, kNibbles);
    std::uint32_t k = 0;
    bool negative = false;
    if (is_signed) {
        const auto sign = static_cast<std::uint32_t>(value & 0xF);
        if (sign < 0xA) {
            return value_error("Invalid BCD sign nibble: expected 0xA-0xF for signed packed BCD");
        }
        negative = sign == 0xB || sign == 0xD;
        k = 1;
    }
    std::int64_t result = 0;
    std::int64_t place = 1;
    for (; k < nibbles; ++k, place *= 10) {
        const auto digit = static_cast<std::uint32_t>((value >> (4 * k)) & 0xF);
        if (digit > 9) return invalid_digit(digit);
        result += digit * place;
    }
    return negative ? -result : result;
}

// ---- unpacked BCD: one digit per byte; signed, zoned decimal with the sign in byte 0's zone --

Result<std::uint64_t> encode_unpacked_bcd(std::int64_t value, std::uint32_t bits,
                                          bool is_signed) {
    if (bits < 8) return value_error("bits must be >= 8 for unpacked BCD");
    if (is_signed && bits > 64) {
        // The zones of bytes 8 and up cannot be carried by the 64-bit result.
        return value_error("bits must be <= 64 for signed unpacked BCD");
    }
    const std::uint32_t capacity = std::min(bits / 8, kBytes);
    std::uint64_t field = 0;
    if (!spread_digits(magnitude(value), capacity, 0, 8, field)) {
        return too_many_digits(value, capacity);
    }
    if (is_signed) {
        // Zone 0xF on every digit byte, 0xC or 0xD on byte 0 for the sign.
        const std::uint64_t zones = 0xF0F0F0F0F0F0F0F0 >> (8 * (kBytes - capacity));
        field |= zones ^ (value < 0 ? 0x20 : 0x30);  // byte 0: 0xF0 -> 0xD0 or 0xC0
    }
    return field;
}

Result<std::int64_t> decode_unpacked_bcd(std::uint64_t value, std::uint32_t bits,
                                         bool is_signed) {
    if (bits < 8) return std::int64_t{0};
    const std::uint32_t count = bits / 8;
    if (!is_signed) {
        // Bytes above byte 7 read as zero: leading zeros, nothing to check.
        const std::uint32_t present = std::min(count, kBytes);
        std::int64_t result = 0;
        std::int64_t place = 1;
        for (std::uint32_t k = 0; k < present; ++k, place *= 10) {
            const auto byte = static_cast<std::uint32_t>((value >> (8 * k)) & 0xFF);
            if (byte > 9) return invalid_digit(byte);
            result += byte * place;
        }
        return result;
    }

    const auto first = static_cast<std::uint32_t>(value & 0xFF);
    const std::uint32_t zone = first >> 4;
    const std::uint32_t low = first & 0xF;
    if (low > 9 || (zone != 0xC && zone != 0xD && zone != 0xF && zone != 0x3)) {
        return byte_error("Invalid zoned decimal signed byte: ", first,
                          " (expected 0x30-0x39, 0xC0-0xC9, 0xD0-0xD9, or 0xF0-0xF9)");
    }
    std::int64_t result = low;
    std::int64_t place = 10;
    // A byte position above byte 7 reads as 0x00, which no digit byte accepts: checking one such
    // position reports it, after the lower bytes, as the first bad byte.
    const std::uint32_t examined = std::min(count, kBytes + 1);
    for (std::uint32_t k = 1; k < examined; ++k, place *= 10) {
        const auto byte = k < kBytes ? static_cast<std::uint32_t>((value >> (8 * k)) & 0xFF) : 0;
        const std::uint32_t digit = byte & 0xF;
        if (digit > 9 || ((byte >> 4) != 0x3 && (byte >> 4) != 0xF)) {
            return byte_error("Invalid zoned decimal byte: ", byte,
                              " (expected ASCII 0x30-0x39 or EBCDIC 0xF0-0xF9)");
        }
        result += digit * place;
    }
    return zone == 0xD ? -result : result;
}

}  // namespace bitloom::codec
