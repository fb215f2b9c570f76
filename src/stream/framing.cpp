// The framing pass of framing.hpp.

#include "stream/framing.hpp"

#include <algorithm>
#include <cstdint>

namespace bitloom::stream {

namespace {

constexpr std::uint64_t kAhead = 4096;

// The unsigned big-endian field of `bits` bits (1 to 64) at bit `offset` of `header`, which
// holds at least (offset + bits + 7) / 8 bytes.
std::uint64_t read_length(const std::uint8_t* header, std::uint32_t offset, std::uint32_t bits) noexcept {
    const std::uint32_t first = offset / 8;
    const std::uint32_t last = (offset + bits - 1) / 8;
    // Up to 9 bytes: accumulate the whole bytes in 128 bits, then cut the field out.
    unsigned __int128 word = 0;
    for (std::uint32_t k = first; k <= last; ++k) word = (word << 8) | header[k];
    const std::uint32_t below = (last + 1) * 8 - (offset + bits);
    const unsigned __int128 mask = (static_cast<unsigned __int128>(1) << bits) - 1;
    return static_cast<std::uint64_t>((word >> below) & mask);
}

// The first 4 bytes of a packet of `bytes` bytes as a big-endian number, zeros past its end.
std::uint32_t head(const std::uint8_t* packet, std::uint64_t bytes) noexcept {
    std::uint32_t value = 0;
    for (std::uint64_t k = 0; k < 4; ++k) value = (value << 8) | (k < bytes ? packet[k] : 0u);
    return value;
}

// A size as 64 bits: 0 below, the largest value above.
std::uint64_t clamp(__int128 v) noexcept {
    if (v <= 0) return 0;
    if (v >= static_cast<__int128>(UINT64_MAX)) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::string framing_error(const Framing& f) {
    if (f.header_bytes == 0) return "the header must be at least 1 byte";
    if (f.length_bits == 0 || f.length_bits > 64) {
        return "the length field must be 1 to 64 bits, not " + std::to_string(f.length_bits);
    }
    if (static_cast<std::uint64_t>(f.length_offset_bits) + f.length_bits > 8ull * f.header_bytes) {
        return "the length field (bits " + std::to_string(f.length_offset_bits) + " to " +
               std::to_string(static_cast<std::uint64_t>(f.length_offset_bits) + f.length_bits - 1) +
               ") does not lie in the header of " + std::to_string(f.header_bytes) + " bytes";
    }
    if (f.scale < 0) return "the scale must not be negative, not " + std::to_string(f.scale);
    return {};
}

Frames frame(const std::uint8_t* data, std::uint64_t size, const Framing& f) {
    Frames out;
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
        Tail& tail = out.tail;
        // The header must be there to read the length: prefix + header bytes, without overflow.
        if (available < f.prefix || available - f.prefix < f.header_bytes) {
            tail = {TailKind::Truncated, pos, available,
                    clamp(static_cast<__int128>(f.prefix) + f.header_bytes), 0, false};
            break;
        }
        const std::uint8_t* header = data + pos + f.prefix;
        const std::uint64_t value = ccsds_like ? (std::uint64_t{header[at]} << 8) | header[at + 1]
                                               : read_length(header, f.length_offset_bits, f.length_bits);
        // size = scale * value + bias in 128 bits, which hold it for any 64-bit operands (the
        // scale is not negative, so the product is below 2**127 - 2**64).
        const __int128 packet =
            static_cast<__int128>(static_cast<unsigned __int128>(f.scale) * value) + f.bias;
        if (packet < static_cast<__int128>(f.header_bytes)) {
            // Shorter than its header: no next packet can be found from here.
            tail = {TailKind::BadLength, pos, available, clamp(packet), value, true};
            break;
        }
        const __int128 whole = packet + static_cast<__int128>(f.prefix) + static_cast<__int128>(f.suffix);
        if (whole > static_cast<__int128>(available)) {
            tail = {TailKind::Truncated, pos, available, clamp(whole), value, true};
            break;
        }
        const auto bytes = static_cast<std::uint64_t>(packet);
        const auto record = static_cast<std::uint64_t>(whole);
        out.offsets.push_back(pos + f.prefix);
        out.sizes.push_back(bytes);
        out.heads.push_back(head(header, bytes));
        pos += record;
    }
    return out;
}

}  // namespace bitloom::stream
