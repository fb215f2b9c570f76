// Decoding a stream's packets of fixed-size types in the dispatch pass itself: each block of a
// few kilobytes of packets, once framed and typed, is decoded type by type into the types'
// columns while its bytes are still in the cache, so the stream is read from memory once. The
// columns are grown as packets come, sized from the share of the buffer framed so far (one or
// two sizes in all, not a doubling series), and handed over to the caller. No Python here.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "bits/columns.hpp"

namespace bitloom::stream {

// A column's bytes, grown with realloc (which moves the pages of a large block rather than
// copying them); freed with free() by whoever takes them with release().
class ColumnBytes {
public:
    ColumnBytes() = default;
    ColumnBytes(ColumnBytes&& other) noexcept : data_(other.release()) {}
    ColumnBytes& operator=(ColumnBytes&&) = delete;
    ColumnBytes(const ColumnBytes&) = delete;
    ~ColumnBytes();
    // Makes room for `bytes` (more or fewer), the bytes held kept. Throws std::bad_alloc.
    void resize(std::uint64_t bytes);
    [[nodiscard]] void* data() const noexcept { return data_; }
    void* release() noexcept {
        void* data = data_;
        data_ = nullptr;
        return data;
    }

private:
    void* data_ = nullptr;
};

// A type's place in the pass: the columns of its fields (a text field's or a field of rows of
// no bytes has none), its packets' offsets, and what was decoded.
struct TypeColumns {
    bool decoded = false;  // whether the pass decodes the type's packets
    std::uint64_t record_bytes = 0;  // the type's size: each of its packets has it
    std::vector<bits::Column> columns;
    std::vector<std::uint64_t> row_bytes;  // per column
    std::vector<ColumnBytes> bytes;        // per column
    ColumnBytes offsets;  // uint64 per row: each packet's offset in the buffer
    std::uint64_t capacity = 0;  // the rows the columns have room for
    std::uint64_t rows = 0;      // the packets decoded so far
    // A packet that does not decode (a codec that refuses its bits) stops the type: its packets
    // are then left for the caller to decode apart, which finds and reports that one.
    bool stopped = false;

    // Makes room for `rows` rows in every column. Throws std::bad_alloc.
    void reserve(std::uint64_t rows);
};

// Stream bytes, and packets, of a block decoded at once: small enough to stay in the
// second-level cache, large enough that each field's loop runs over many packets.
inline constexpr std::uint64_t kDecodeBlockBytes = 32 * 1024;
inline constexpr std::uint64_t kDecodeBlockPackets = 1024;

// Collects a block's packets by type, in stream order within each type, and decodes each
// type's packets into its next rows when the block is full.
class BlockDecoder {
public:
    // The packets lie in the `size` bytes at `data`; `types` has an entry per type, in order.
    BlockDecoder(const std::uint8_t* data, std::uint64_t size, std::vector<TypeColumns>& types);

    // Adds the packet at `offset`, of type `type` (-1 for none), whole in the buffer with its
    // type's size. At most kDecodeBlockPackets are added between two calls of decode().
    void add(std::int32_t type, std::uint64_t offset) noexcept {
        if (type < 0) return;
        const std::uint32_t slot = slot_[static_cast<std::size_t>(type)];
        if (slot != kNone) grouped_[slot * kDecodeBlockPackets + count_[slot]++] = offset;
    }
    // Decodes the packets added since the last call; the block ends `framed` bytes into the
    // buffer. Throws nothing but std::bad_alloc.
    void decode(std::uint64_t framed);
    // Gives back the room the columns have beyond their rows.
    void finish();

private:
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::vector<TypeColumns>& types_;
    std::vector<std::uint32_t> slot_;   // per type, its slot among the decoded types, or kNone
    std::vector<std::size_t> type_of_;  // per slot, its type
    std::vector<std::uint32_t> count_;  // per slot, its packets in the block
    std::unique_ptr<std::uint64_t[]> grouped_;  // per slot, room for a block's offsets
};

}  // namespace bitloom::stream
