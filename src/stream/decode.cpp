// The block decoding of decode.hpp.

#include "stream/decode.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stream/huge_pages.hpp"

namespace bitloom::stream {

ColumnBytes::~ColumnBytes() { std::free(data_); }

void ColumnBytes::resize(std::uint64_t bytes) {
    void* data = std::realloc(data_, std::max<std::uint64_t>(bytes, 1));
    if (data == nullptr) throw std::bad_alloc();
    data_ = data;
    advise_huge_pages(data_, bytes);
}

void TypeColumns::reserve(std::uint64_t room) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
        bytes[j].resize(room * row_bytes[j]);
        columns[j].data = bytes[j].data();
    }
    offsets.resize(room * sizeof(std::uint64_t));
    capacity = room;
}

BlockDecoder::BlockDecoder(const std::uint8_t* data, std::uint64_t size, std::vector<TypeColumns>& types)
    : data_(data), size_(size), types_(types), slot_(types.size(), kNone) {
    for (std::size_t k = 0; k < types.size(); ++k) {
        if (!types[k].decoded) continue;
        slot_[k] = static_cast<std::uint32_t>(type_of_.size());
        type_of_.push_back(k);
    }
    count_.assign(type_of_.size(), 0);
    grouped_ = std::make_unique_for_overwrite<std::uint64_t[]>(type_of_.size() * kDecodeBlockPackets);
}

void BlockDecoder::decode(std::uint64_t framed) {
    for (std::size_t slot = 0; slot < type_of_.size(); ++slot) {
        const std::uint32_t packets = count_[slot];
        if (packets == 0) continue;
        count_[slot] = 0;
        TypeColumns& type = types_[type_of_[slot]];
        if (type.stopped) continue;
        const std::uint64_t* at = grouped_.get() + slot * kDecodeBlockPackets;
        if (type.capacity - type.rows < packets) {
            // Room for the type's share of the whole buffer, as far as the bytes framed tell it,
            // and a little more (another block like this one); never more packets than the
            // buffer can hold. A type met rarely gets room for about what it has: a mission's
            // many types of a few packets each get no block-sized columns.
            const std::uint64_t rows = type.rows + packets;
            const auto share = static_cast<std::uint64_t>(static_cast<long double>(rows) * size_ / framed * 1.0625L);
            const std::uint64_t most = size_ / std::max<std::uint64_t>(type.record_bytes, 1);
            type.reserve(std::max(rows, std::min(most, share + packets)));
        }
        std::memcpy(static_cast<std::uint64_t*>(type.offsets.data()) + type.rows, at, packets * sizeof *at);
        const bits::RecordsAt records{data_, size_, at, packets, type.record_bytes, type.rows};
        type.stopped = bits::unpack_rows(records, type.columns).record < type.rows + packets;
        type.rows += packets;
    }
}

void BlockDecoder::finish() {
    for (TypeColumns& type : types_) {
        if (type.decoded && type.capacity > type.rows) type.reserve(type.rows);
    }
}

}  // namespace bitloom::stream
