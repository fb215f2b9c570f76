// Decoding a stream's packets of fixed-size types in stream order, a block of a few kilobytes of
// packets at a time, type by type into the types' columns: each block is read from memory once
// (the next one asked for ahead while one is decoded) and stays in the cache while every field
// of every type is taken out of it. No Python here; the columns are plain memory the caller
// provides.
#pragma once

#include <cstdint>
#include <vector>

#include "bits/columns.hpp"

namespace bitloom::stream {

// A type's place in the pass: its columns (none for a type decoded elsewhere, one with
// variable-size fields), its packets' offset column, and what was decoded.
struct TypeColumns {
    bool decoded = false;  // whether the pass decodes the type's packets
    std::vector<layout::Column> columns;
    std::uint64_t record_bytes = 0;  // the type's size: each of its packets has it
    std::uint64_t* offsets = nullptr;  // `capacity` rows: each packet's offset in the buffer
    std::uint64_t capacity = 0;
    std::uint64_t rows = 0;  // the packets decoded so far
    // A packet that does not decode (a codec that refuses its bits) stops the type: its packets
    // are then left for the caller to decode apart, which finds and reports that one.
    bool stopped = false;
};

// Stream bytes, and packets, of a block decoded at once: small enough to stay in the second-level
// cache, large enough that each field's loop runs over many packets.
inline constexpr std::uint64_t kDecodeBlockBytes = 128 * 1024;
inline constexpr std::uint64_t kDecodeBlockPackets = 4096;

// Decodes the `count` packets at `offsets` (in stream order), of types `chosen` (-1 for none),
// into `types` (an entry per type, in order): the packets of each type with columns land in its
// next rows. Each offset and type is read once, and checked as it is read: false at the first
// packet of a type that does not lie whole in the `size` bytes at `data`, or of no type in
// `types` (the offsets and types may be changed by another thread meanwhile; the reads stay in
// bounds). A type with more packets than its columns' capacity is stopped there. Throws
// nothing but std::bad_alloc.
bool decode_packets(const std::uint8_t* data, std::uint64_t size, const std::uint64_t* offsets,
                    const std::int32_t* chosen, std::uint64_t count, std::vector<TypeColumns>& types);

}  // namespace bitloom::stream
