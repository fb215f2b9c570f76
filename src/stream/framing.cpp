// The framing pass of framing.hpp.

#include "stream/framing.hpp"

namespace bitloom::stream {

// The checks run in this order and the first rule broken is the message. The default framing
// passes: a 6-byte header holds 48 bits, and the length field ends at bit 32 + 16 = 48.
std::string framing_error(const Framing& f) {
    if (f.header_bytes == 0) return "the header must be at least 1 byte";
    if (f.length_bits == 0 || f.length_bits > 64) {
        return "the length field must be 1 to 64 bits, not " + std::to_string(f.length_bits);
    }
    // Widened to 64 bits so that the sum of two 32-bit values cannot wrap.
    if (static_cast<std::uint64_t>(f.length_offset_bits) + f.length_bits > 8ull * f.header_bytes) {
        return "the length field (bits " + std::to_string(f.length_offset_bits) + " to " +
               std::to_string(static_cast<std::uint64_t>(f.length_offset_bits) + f.length_bits - 1) +
               ") does not lie in the header of " + std::to_string(f.header_bytes) + " bytes";
    }
    if (f.scale < 0) return "the scale must not be negative, not " + std::to_string(f.scale);
    return {};
}


void Frames::add(std::uint64_t offset, std::uint64_t size, std::uint32_t first) {
    push_huge(offsets, offset);
    push_huge(sizes, size);
    push_huge(heads, first);
}

std::uint64_t Frames::expect(std::uint64_t end, std::uint64_t total) {
    const std::uint64_t seen = offsets.size();
    // The room is the buffer's packets at the rate seen so far, with a sixteenth more in case
    // later packets run smaller. Example: 1024 packets ending at byte 1,048,576 of a
    // 104,857,600-byte buffer give 100 * 1024 * 1.0625 + 1 = 108,801.
    const auto estimate = static_cast<std::uint64_t>(static_cast<long double>(total) / end * seen * 1.0625L) + 1;
    reserve_huge(offsets, estimate);
    reserve_huge(sizes, estimate);
    reserve_huge(heads, estimate);
    return estimate;
}

Frames frame(const std::uint8_t* data, std::uint64_t size, const Framing& f) {
    Frames out;
    out.tail = walk(data, size, f, [&](std::uint64_t offset, const std::uint8_t* packet, std::uint64_t bytes) {
        out.add(offset, bytes, head(packet, bytes));
        // Reached once, at exactly kEstimateAfter packets. The end counts the suffix, so it is
        // where the next record begins.
        if (out.offsets.size() == kEstimateAfter) out.expect(offset + bytes + f.suffix, size);
    });
    return out;
}

}  // namespace bitloom::stream
