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

#include <cstdint>
#include <string>
#include <vector>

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
    std::vector<std::uint64_t> offsets;  // each packet's first byte (after its prefix)
    std::vector<std::uint64_t> sizes;    // each packet's bytes (prefix and suffix excluded)
    // Each packet's first 4 bytes as a big-endian number (zeros past a shorter packet): a space
    // packet's APID and sequence count, taken while its header is in the cache rather than
    // gathered again from all over the buffer.
    std::vector<std::uint32_t> heads;
    Tail tail;
};

// Frames the `size` bytes at `data` (a usable framing: framing_error is empty). Throws nothing
// but std::bad_alloc.
Frames frame(const std::uint8_t* data, std::uint64_t size, const Framing& framing);

}  // namespace bitloom::stream
