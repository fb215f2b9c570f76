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
    : data_(data), size_(size), types_(types), ends_(types.size() + 1), grouped_(kDecodeBlockPackets) {}

void BlockDecoder::operator()(const std::uint64_t* offsets, const std::int32_t* chosen, std::uint64_t count,
                              std::uint64_t framed) {
    const std::size_t n = types_.size();
    // ends_[k + 1] counts type k's packets, then ends_[k] is where its next one goes; after the
    // placing, ends_[k] is where type k's group ends.
    std::fill(ends_.begin(), ends_.end(), 0u);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (chosen[i] >= 0) ++ends_[static_cast<std::size_t>(chosen[i]) + 1];
    }
    for (std::size_t k = 0; k < n; ++k) ends_[k + 1] += ends_[k];
    for (std::uint64_t i = 0; i < count; ++i) {
        if (chosen[i] >= 0) grouped_[ends_[static_cast<std::size_t>(chosen[i])]++] = offsets[i];
    }
    std::uint32_t begin = 0;
    for (std::size_t k = 0; k < n; begin = ends_[k++]) {
        TypeColumns& type = types_[k];
        const std::uint32_t packets = ends_[k] - begin;
        if (packets == 0 || !type.decoded || type.stopped) continue;
        const std::uint64_t* at = grouped_.data() + begin;
        if (type.capacity - type.rows < packets) {
            // Room for the type's share of the whole buffer, as far as the bytes framed tell it,
            // and a little more; never more packets than the buffer can hold.
            const std::uint64_t rows = type.rows + packets;
            const auto share = static_cast<std::uint64_t>(static_cast<long double>(rows) * size_ / framed * 1.0625L);
            const std::uint64_t most = size_ / std::max<std::uint64_t>(type.record_bytes, 1);
            type.reserve(std::max(rows, std::min(most, share + kDecodeBlockPackets)));
        }
        std::memcpy(static_cast<std::uint64_t*>(type.offsets.data()) + type.rows, at, packets * sizeof *at);
        const layout::RecordsAt records{data_, size_, at, packets, type.record_bytes, type.rows};
        type.stopped = layout::unpack_rows(records, type.columns).record < type.rows + packets;
        type.rows += packets;
    }
}

void BlockDecoder::finish() {
    for (TypeColumns& type : types_) {
        if (type.decoded && type.capacity > type.rows) type.reserve(type.rows);
    }
}

}  // namespace bitloom::stream
