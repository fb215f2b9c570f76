/*
 * Computes CRC-16/CCITT through a 256-entry table built at compile time, the ISO checksum from
 * running sums, and per-packet checks of a trailing 2-byte field. check_packets reports each
 * packet's computed value together with its pass or fail.
 */
#include "stream/check.hpp"

#include <array>

namespace bitloom::stream {
namespace {

// The CRC of each byte value, shifted in from the top: one lookup per byte of a packet.
constexpr std::array<std::uint16_t, 256> make_crc_table() {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte) {
        unsigned crc = byte << 8;
        // The byte is shifted out of the top eight times through 0x1021; the mask keeps 16 bits,
        // since the unsigned shift grows past them.
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000U) ? ((crc << 1) ^ 0x1021U) : (crc << 1);
        table[byte] = static_cast<std::uint16_t>(crc & 0xFFFFU);
    }
    return table;
}

constexpr std::array<std::uint16_t, 256> kCrcTable = make_crc_table();

// The running sums of the ISO checksum over `size` bytes, each reduced modulo 255. The sums are
// reduced every 4096 bytes only: below that C1 stays far under 2^32.
void iso_sums(const std::uint8_t* data, std::uint64_t size, std::uint32_t& c0, std::uint32_t& c1) {
    c0 = 0;
    c1 = 0;
    while (size > 0) {
        const std::uint64_t run = size < 4096 ? size : 4096;
        for (std::uint64_t i = 0; i < run; ++i) {
            c0 += data[i];
            c1 += c0;
        }
        c0 %= 255;
        c1 %= 255;
        data += run;
        size -= run;
    }
}

}  // namespace

std::uint16_t crc16_ccitt(const std::uint8_t* data, std::uint64_t size) {
    std::uint16_t crc = 0xFFFF;
    for (std::uint64_t i = 0; i < size; ++i) {
        // The CRC's top byte XOR the next data byte picks the table entry, which is XORed with the
        // CRC shifted left a byte; the cast drops bits beyond 16.
        crc = static_cast<std::uint16_t>((crc << 8) ^ kCrcTable[((crc >> 8) ^ data[i]) & 0xFFU]);
    }
    return crc;
}

std::uint16_t iso_checksum(const std::uint8_t* data, std::uint64_t size) {
    std::uint32_t c0, c1;
    iso_sums(data, size, c0, c1);
    // For C0 = 10 and C1 = 20, CK1 = 225; the outer modulo turns 255 into 0 when C0 + C1 is a
    // multiple of 255.
    std::uint32_t ck1 = (255 - (c0 + c1) % 255) % 255;
    std::uint32_t ck2 = c1;
    // 255 and 0 are both 0 modulo 255, so writing 255 leaves the check unchanged.
    if (ck1 == 0) ck1 = 255;
    if (ck2 == 0) ck2 = 255;
    return static_cast<std::uint16_t>((ck1 << 8) | ck2);
}

Checks check_packets(const std::uint8_t* data, const std::uint64_t* offsets, std::uint64_t count,
                     const std::uint64_t* field_bytes, bool each, CheckKind kind) {
    Checks checks;
    checks.computed.resize(count);
    checks.ok.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        // Without `each`, every packet uses field_bytes[0].
        const std::uint64_t field_byte = field_bytes[each ? i : 0];
        const std::uint8_t* packet = data + offsets[i];
        const std::uint16_t held =
            static_cast<std::uint16_t>((packet[field_byte] << 8) | packet[field_byte + 1]);
        if (kind == CheckKind::Crc16) {
            checks.computed[i] = crc16_ccitt(packet, field_byte);
            checks.ok[i] = checks.computed[i] == held;
        } else {
            checks.computed[i] = iso_checksum(packet, field_byte);
            std::uint32_t c0, c1;
            // The ISO pass ignores `computed`: it sums the bytes and the two field bytes together,
            // and both sums must come out 0 modulo 255.
            iso_sums(packet, field_byte + 2, c0, c1);
            checks.ok[i] = c0 == 0 && c1 == 0;
        }
    }
    return checks;
}

}  // namespace bitloom::stream
