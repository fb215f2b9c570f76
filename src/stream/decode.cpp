// The block decoding of decode.hpp.

#include "stream/decode.hpp"

#include <algorithm>
#include <cstring>

namespace bitloom::stream {

namespace {

// Groups a block's packets by type, in stream order within each type (a counting sort), and
// decodes each type's group into its next rows.
class BlockDecoder {
public:
    BlockDecoder(const std::uint8_t* data, std::uint64_t size, std::vector<TypeColumns>& types)
        : data_(data), size_(size), types_(types), ends_(types.size() + 1), kinds_(kDecodeBlockPackets),
          grouped_(kDecodeBlockPackets) {}

    bool operator()(const std::uint64_t* offsets, const std::int32_t* chosen, std::uint64_t count) {
        const std::size_t n = types_.size();
        // Each type read once, into kinds_ (k + 1, 0 for a packet not decoded here); ends_[k + 1]
        // counts type k's packets, then ends_[k] is where its next one goes; after the placing,
        // ends_[k] is where type k's group ends.
        std::fill(ends_.begin(), ends_.end(), 0u);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::int32_t k = chosen[i];
            if (k < -1 || k >= static_cast<std::int32_t>(n)) return false;
            const std::uint32_t kind = k >= 0 && types_[static_cast<std::size_t>(k)].decoded ? static_cast<std::uint32_t>(k) + 1 : 0;
            kinds_[i] = kind;
            if (kind != 0) ++ends_[kind];
        }
        for (std::size_t k = 0; k < n; ++k) ends_[k + 1] += ends_[k];
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint32_t kind = kinds_[i];
            if (kind == 0) continue;
            const std::uint64_t at = offsets[i];
            if (at > size_ || size_ - at < types_[kind - 1].record_bytes) return false;
            grouped_[ends_[kind - 1]++] = at;
        }
        std::uint32_t begin = 0;
        for (std::size_t k = 0; k < n; begin = ends_[k++]) {
            TypeColumns& type = types_[k];
            const std::uint32_t packets = ends_[k] - begin;
            if (packets == 0 || type.stopped) continue;
            const std::uint64_t* at = grouped_.data() + begin;
            if (type.capacity - type.rows < packets) {
                type.stopped = true;  // more packets than the columns were made for
                continue;
            }
            std::memcpy(type.offsets + type.rows, at, packets * sizeof *at);
            const layout::RecordsAt records{data_, size_, at, packets, type.record_bytes, type.rows};
            type.stopped = layout::unpack_rows(records, type.columns).record < type.rows + packets;
            type.rows += packets;
        }
        return true;
    }

private:
    const std::uint8_t* data_;
    std::uint64_t size_;
    std::vector<TypeColumns>& types_;
    std::vector<std::uint32_t> ends_;
    std::vector<std::uint32_t> kinds_;    // the block's packets' types, as read
    std::vector<std::uint64_t> grouped_;  // the block's offsets, type by type
};

}  // namespace

bool decode_packets(const std::uint8_t* data, std::uint64_t size, const std::uint64_t* offsets,
                    const std::int32_t* chosen, std::uint64_t count, std::vector<TypeColumns>& types) {
    BlockDecoder decode(data, size, types);
    std::uint64_t fetched = 0;  // the bytes before this are asked for already
    for (std::uint64_t first = 0; first < count;) {
        // The block: packets up to kDecodeBlockBytes past the first one's offset (offsets read
        // here only size the block and the reads asked for ahead).
        const std::uint64_t start = offsets[first];
        std::uint64_t end = first + 1;
        const std::uint64_t limit = std::min(count, first + kDecodeBlockPackets);
        while (end < limit && offsets[end] - start < kDecodeBlockBytes) ++end;
        // This block's bytes and the next one's are asked for before this one is decoded: each
        // type's packets are read where they lie, which no hardware prefetcher follows.
        const std::uint64_t ahead = std::min(size, std::max(start, offsets[end - 1]) + kDecodeBlockBytes);
        for (fetched = std::max(fetched, start & ~std::uint64_t{63}); fetched < ahead; fetched += 64) {
            __builtin_prefetch(data + fetched);
        }
        if (!decode(offsets + first, chosen + first, end - first)) return false;
        first = end;
    }
    return true;
}

}  // namespace bitloom::stream
