// The dispatch pass of a packet stream: the type of each framed packet, from conditions on
// unsigned big-endian fields of its own bytes, and the sequence-count gaps of space packets.
// No Python here; the pass reads plain memory and runs without the interpreter lock.
//
// A packet is of the first type, in order, whose conditions its bytes meet (each tested field
// lying within the packet) and whose size range holds its size. A packet that meets the
// conditions of types none of which has its size is a misfit of the first such type.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "stream/decode.hpp"
#include "stream/framing.hpp"

namespace bitloom::stream {

// A condition on a field: its value equal to `low` (Equal), within [low, high] (Range) or one of
// `values`, sorted (OneOf).
struct Condition {
    enum class Kind : std::uint8_t { Equal, Range, OneOf };
    std::uint64_t offset_bits = 0;  // the field's first bit in the packet
    std::uint32_t bits = 0;         // 1 to 64
    Kind kind = Kind::Equal;
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::vector<std::uint64_t> values;
};

struct TypeTest {
    std::uint64_t extent = 0;    // the bytes a packet needs for its fields to be tested
    std::uint64_t min_size = 0;  // the sizes a packet of the type may have
    std::uint64_t max_size = 0;
    bool never = false;  // a condition no value of its field meets
    std::vector<Condition> conditions;
};

// The last sequence count of each of the 2048 APIDs, -1 for none yet.
using SequenceCounts = std::array<std::int32_t, 2048>;

struct Streamed {
    Frames frames;
    std::vector<std::int32_t> chosen;  // each packet's type, -1 for none
    // The packets of no type, and for each the first type whose conditions it meets (-1 for
    // none): few in a stream of known types, so kept apart rather than a slot per packet.
    std::vector<std::uint64_t> unmatched;
    std::vector<std::int32_t> misfit;
    std::vector<std::vector<std::uint64_t>> offsets;  // per type, its packets' offsets in order
    std::vector<std::uint64_t> counts;  // per type, its packets
    // Space packets: each packet whose sequence count does not follow the last of its APID, with
    // the count expected.
    std::vector<std::uint64_t> gap_packets;
    std::vector<std::uint16_t> gap_expected;
};

// Frames the `size` bytes at `data` (a usable framing) and dispatches each packet to its type
// while its header is in the cache. With `counts` (space packets), finds the sequence gaps,
// from the counts given on, and leaves each APID's last count there. Without `collect`, the
// types' offsets are left empty (a caller that decodes the packets in stream order needs only
// the counts). With `decode`, each block of packets is decoded by it right after it is typed,
// while its bytes are in the cache. Throws nothing but std::bad_alloc.
Streamed frame_types(const std::uint8_t* data, std::uint64_t size, const Framing& framing,
                     const std::vector<TypeTest>& types, SequenceCounts* counts, bool collect = true,
                     BlockDecoder* decode = nullptr);

}  // namespace bitloom::stream
