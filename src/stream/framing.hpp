// The framing pass of a packet stream: where each packet of a buffer begins and how long it is,
// read from a length field in each packet's header. No Python here; the pass reads plain memory
// and runs without the interpreter lock.
//
// A stream is a run of records, each `prefix` bytes (a ground archive's record header, say),
// one packet, then `suffix` bytes. A packet's size is `scale * value + bias` bytes, its header
// included, where `value` is an unsigned big-endian field of `length_bits` bits at bit
// `length_offset_bits` of the packet's first `header_bytes` bytes. The default is a CCSDS space
// packet: the 16-bit packet data length at bytes 4-5, plus 7.
//
// The pass stops at the first record it cannot frame whole: one cut short by the end of the
// buffer, or one whose length field gives a packet shorter than its header (no later packet can
// be found from there). What is left from that record's first byte on is the tail, reported
// with the reason; it is never read as a packet.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "stream/huge_pages.hpp"

namespace bitloom::stream {

struct Framing {
    std::uint64_t prefix = 0;  // bytes before each packet
    std::uint64_t suffix = 0;  // bytes after each packet
    std::uint32_t header_bytes = 6;
    std::uint32_t length_offset_bits = 32;
    std::uint32_t length_bits = 16;
    std::int64_t scale = 1;
    std::int64_t bias = 7;
};

// Why a framing is unusable, or an empty string: the length field must lie in the header
// (1 to 64 bits), the header must be at least one byte, the scale must not be negative.
std::string framing_error(const Framing& framing);

enum class TailKind : std::uint8_t {
    None,       // the buffer ends on a record boundary
    Truncated,  // the last record is cut short: `needed` bytes, of which `available` are there
    BadLength,  // a length field gives a packet shorter than its header (or too large to add up)
};

struct Tail {
    TailKind kind = TailKind::None;
    std::uint64_t offset = 0;     // the first byte of the record left over (its prefix included)
    std::uint64_t available = 0;  // bytes from `offset` to the end of the buffer
    // Truncated: the record's bytes, prefix and suffix included, when its length field could be
    // read; else the bytes needed to read it (prefix plus header). BadLength: the packet size
    // the length field gives, clamped at 0.
    std::uint64_t needed = 0;
    std::uint64_t value = 0;  // BadLength: the length field's value
    bool length_known = false;  // Truncated: whether `needed` is the whole record's size
};

struct Frames {
    // Adds a packet.
    void add(std::uint64_t offset, std::uint64_t size, std::uint32_t head);
    // After the first packets, room for as many as the rest of a buffer of `total` bytes holds
    // at the size they have had so far, `end` bytes into it: one allocation of about the size
    // needed rather than a doubling series, whose page faults cost more than the pass itself.
    // Returns the room made, for the caller's own vectors.
    std::uint64_t expect(std::uint64_t end, std::uint64_t total);

    std::vector<std::uint64_t> offsets;  // each packet's first byte (after its prefix)
    std::vector<std::uint64_t> sizes;    // each packet's bytes (prefix and suffix excluded)
    // Each packet's first 4 bytes as a big-endian number (zeros past a shorter packet): a space
    // packet's APID and sequence count, taken while its header is in the cache rather than
    // gathered again from all over the buffer.
    std::vector<std::uint32_t> heads;
    Tail tail;
};

// The packets after which a pass reserves room for the rest of the buffer (Frames::expect).
inline constexpr std::uint64_t kEstimateAfter = 1024;

// Frames the `size` bytes at `data` (a usable framing: framing_error is empty). Throws nothing
// but std::bad_alloc.
Frames frame(const std::uint8_t* data, std::uint64_t size, const Framing& framing);

// The unsigned big-endian field of `bits` bits (1 to 64) at bit `offset` of `bytes`, which hold
// at least (offset + bits + 7) / 8 bytes.
inline std::uint64_t read_big_endian(const std::uint8_t* bytes, std::uint64_t offset, std::uint32_t bits) noexcept {
    const std::uint64_t first = offset / 8;
    const std::uint64_t last = (offset + bits - 1) / 8;
    if (last - first < 8) {
        // Up to 8 bytes, the common case: accumulated in 64 bits.
        std::uint64_t word = 0;
        for (std::uint64_t k = first; k <= last; ++k) word = (word << 8) | bytes[k];
        const std::uint64_t below = (last + 1) * 8 - (offset + bits);
        return (word >> below) & (bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1);
    }
    // 9 bytes: accumulated in 128 bits, then the field cut out.
    unsigned __int128 word = 0;
    for (std::uint64_t k = first; k <= last; ++k) word = (word << 8) | bytes[k];
    const std::uint64_t below = (last + 1) * 8 - (offset + bits);
    const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << bits) - 1;
    return static_cast<std::uint64_t>((word >> below) & mask);
}

// The first 4 bytes of a packet of `bytes` bytes as a big-endian number, zeros past its end.
inline std::uint32_t head(const std::uint8_t* packet, std::uint64_t bytes) noexcept {
    if (bytes >= 4) {
        return (std::uint32_t{packet[0]} << 24) | (std::uint32_t{packet[1]} << 16) |
               (std::uint32_t{packet[2]} << 8) | packet[3];
    }
    std::uint32_t value = 0;
    for (std::uint64_t k = 0; k < 4; ++k) value = (value << 8) | (k < bytes ? packet[k] : 0u);
    return value;
}

// A size as 64 bits: 0 below, the largest value above.
inline std::uint64_t clamp_size(__int128 v) noexcept {
    if (v <= 0) return 0;
    if (v >= static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

// The framing pass itself: calls visit(offset, packet, bytes) for each packet whole in the
// buffer, in order (offset: the packet's first byte after its prefix), and returns the tail.
// Callers that do more per packet (the dispatch pass) do it here, while the header is in the
// cache.
template <class Visit>
Tail walk(const std::uint8_t* data, std::uint64_t size, const Framing& f, Visit&& visit) {
    constexpr std::uint64_t kAhead = 16384;
    // The common case first, without the general field read: a byte-aligned 16-bit length.
    const bool ccsds_like = f.length_offset_bits % 8 == 0 && f.length_bits == 16;
    const std::uint32_t at = f.length_offset_bits / 8;
    std::uint64_t pos = 0;
    std::uint64_t fetched = 0;  // the bytes before this are asked for already
    while (pos < size) {
        // Each header says where the next one is, so a cold buffer would cost a wait on memory
        // per packet: the cache lines of the next kAhead bytes are asked for ahead of time,
        // which keeps the pass at memory bandwidth (packets far larger than kAhead ask for a
        // few lines they do not need).
        for (fetched = std::max(fetched, pos); fetched < std::min(size, pos + kAhead); fetched += 64) {
            __builtin_prefetch(data + fetched);
        }
        const std::uint64_t available = size - pos;
        // The header must be there to read the length: prefix + header bytes, without overflow.
        if (available < f.prefix || available - f.prefix < f.header_bytes) {
            return {TailKind::Truncated, pos, available,
                    clamp_size(static_cast<__int128>(f.prefix) + f.header_bytes), 0, false};
        }
        const std::uint8_t* header = data + pos + f.prefix;
        const std::uint64_t value = ccsds_like ? (std::uint64_t{header[at]} << 8) | header[at + 1]
                                               : read_big_endian(header, f.length_offset_bits, f.length_bits);
        // size = scale * value + bias in 128 bits, which hold it for any 64-bit operands (the
        // scale is not negative, so the product is below 2**127 - 2**64).
        const __int128 packet =
            static_cast<__int128>(static_cast<unsigned __int128>(f.scale) * value) + f.bias;
        if (packet < static_cast<__int128>(f.header_bytes)) {
            // Shorter than its header: no next packet can be found from here.
            return {TailKind::BadLength, pos, available, clamp_size(packet), value, true};
        }
        const __int128 whole = packet + static_cast<__int128>(f.prefix) + static_cast<__int128>(f.suffix);
        if (whole > static_cast<__int128>(available)) {
            return {TailKind::Truncated, pos, available, clamp_size(whole), value, true};
        }
        visit(pos + f.prefix, header, static_cast<std::uint64_t>(packet));
        pos += static_cast<std::uint64_t>(whole);
    }
    return {};
}

}  // namespace bitloom::stream
