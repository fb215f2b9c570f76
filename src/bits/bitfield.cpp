#include "bits/bitfield.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "bits/bit_reverse.hpp"

namespace bitloom::bits {
namespace {

[[gnu::cold, gnu::noinline]] codec::CodecError too_wide(std::uint32_t w) {
    return codec::value_error("Cannot encode " + std::to_string(w) + " bits from a 64-bit value");
}

// Byte k of a segment, in the segment's reading direction.
inline std::uint8_t byte_at(const Segment& s, std::uint64_t k) noexcept {
    return s.reversed ? s.data[s.size - 1 - k] : s.data[k];
}

// The 8 segment bits from bit q on, top-aligned; bits past the segment's end read as 0.
inline unsigned read8(const Segment& s, std::uint64_t q) noexcept {
    const std::uint64_t i = q >> 3;
    const unsigned shift = q & 7;
    const unsigned high = byte_at(s, i);
    if (shift == 0) return high;
    const unsigned low = i + 1 < s.size ? byte_at(s, i + 1) : 0;
    return ((high << shift) | (low >> (8 - shift))) & 0xFF;
}

}  // namespace

void Image::reverse_bytes() noexcept {
    std::reverse(segments_, segments_ + count_);
    for (int i = 0; i < count_; ++i) segments_[i].reversed = !segments_[i].reversed;
}

codec::Status check_value_width(std::uint32_t w) {
    if (w > 64) [[unlikely]] return too_wide(w);
    return codec::Ok{};
}

std::uint64_t byte_sequence_scratch(std::uint64_t size, std::uint32_t w) noexcept {
    const std::uint64_t n = (std::uint64_t{w} + 7) / 8;
    return std::min(size, n) + 1;
}

void byte_sequence_image(const std::uint8_t* data, std::uint64_t size, std::uint32_t w,
                         bool reverse, std::uint8_t& head, std::uint8_t* scratch, Image& out) {
    if (w == 0) return;
    const std::uint64_t n = (std::uint64_t{w} + 7) / 8;
    const std::uint64_t k = std::min(size, n);  // bytes of the sequence that reach the image
    const std::uint8_t* tail = data + (size - k);
    const unsigned excess = static_cast<unsigned>(8 * n - w);  // bits above the field, 0..7
    // When the sequence fills the image its first byte loses the bits above the field.
    const bool masked = k == n && excess != 0;
    if (!reverse) {
        if (masked) {
            head = static_cast<std::uint8_t>(tail[0] & (0xFF >> excess));
            out.bytes(&head, 1);
            out.bytes(tail + 1, k - 1);
        } else {
            out.zeros(n - k);
            out.bytes(tail, k);
        }
        return;
    }
    // Reversed, the image is `excess` zero bits, the sequence's last c bits in reverse order,
    // then zero bits. Image bit p (excess <= p < excess + c) is bit 8k - 1 + excess - p of the
    // sequence's tail, so image byte i is the reverse of the tail's 8 bits from bit
    // 8k + excess - 8 - 8i on (which may start up to 7 bits before the tail).
    const std::uint64_t c = std::min<std::uint64_t>(w, 8 * k);
    const std::uint64_t b = (excess + c + 7) / 8;
    const std::uint8_t first = masked ? static_cast<std::uint8_t>(tail[0] & (0xFF >> excess))
                                      : (k > 0 ? tail[0] : 0);
    auto tail_byte = [&](std::uint64_t j) -> unsigned {  // j counts from -1, offset by one
        if (j == 0 || j > k) return 0;
        return j == 1 ? first : tail[j - 1];
    };
    for (std::uint64_t i = 0; i < b; ++i) {
        const std::uint64_t r = 8 * k + excess - 8 * i;  // the start bit plus 8, never negative
        const std::uint64_t j = r >> 3;                    // byte index plus one
        const unsigned shift = r & 7;
        const unsigned window = tail_byte(j) << 8 | tail_byte(j + 1);
        scratch[i] = reverse8(static_cast<std::uint8_t>(window >> (8 - shift)));
    }
    out.bytes(scratch, b);
    out.zeros(n - b);
}

PacketWriter::PacketWriter(std::uint8_t* data, std::uint64_t size) noexcept
    : data_(data), size_(size) {
    // A small packet is cleared at once; the fields then find nothing left to clear.
    if (size <= kClearAtOnce) {
        std::memset(data, 0, size);
        zeroed_ = size;
    }
}

bool PacketWriter::reach(u128 start, std::uint32_t w, std::uint64_t& first,
                         std::uint64_t& length) noexcept {
    const std::uint64_t packet_bits = size_ * 8;
    if (w == 0 || start >= packet_bits) return false;
    first = static_cast<std::uint64_t>(start);
    const std::uint64_t end_bit = std::min<std::uint64_t>(first + w, packet_bits);
    length = end_bit - first;
    const std::uint64_t end_byte = (end_bit + 7) / 8;
    clear_limit_ = zeroed_ * 8;
    if (end_byte > zeroed_) [[unlikely]] {
        std::memset(data_ + zeroed_, 0, end_byte - zeroed_);
        zeroed_ = end_byte;
    }
    return true;
}

void PacketWriter::write(u128 start, std::uint32_t w, const Image& image) noexcept {
    std::uint64_t s, length;
    if (!reach(start, w, s, length)) return;
    const u128 image_bits = u128{image.size()} * 8;
    const u128 q0 = image_bits >= w ? image_bits - w : 0;  // the image bit of field bit 0
    u128 segment_start = 0;
    std::uint64_t done = 0;  // field bits written
    for (int i = 0; i < image.count() && done < length; ++i) {
        const Segment& segment = image[i];
        const u128 segment_end = segment_start + u128{segment.size} * 8;
        if (segment_end > q0) {
            const u128 first = std::max(segment_start, q0);
            const u128 last = std::min<u128>(segment_end, q0 + length);
            const auto count = static_cast<std::uint64_t>(last - first);
            const auto to = s + static_cast<std::uint64_t>(first - q0);
            if (segment.data != nullptr) {
                copy(to, segment, static_cast<std::uint64_t>(first - segment_start), count);
            } else {
                clear(to, count);
            }
            done = static_cast<std::uint64_t>(last - q0);
        }
        segment_start = segment_end;
    }
    if (done < length) clear(s + done, length - done);
}

void PacketWriter::finish() noexcept {
    if (zeroed_ < size_) std::memset(data_ + zeroed_, 0, size_ - zeroed_);
    zeroed_ = size_;
}

void PacketWriter::copy(std::uint64_t to, const Segment& from, std::uint64_t from_bit,
                        std::uint64_t count) noexcept {
    if ((to & 7) == 0 && (from_bit & 7) == 0) {
        // Byte-aligned on both sides: whole bytes, then the leading bits of one more.
        std::uint8_t* out = data_ + (to >> 3);
        const std::uint64_t first = from_bit >> 3;
        const std::uint64_t whole = count >> 3;
        if (!from.reversed) {
            std::memcpy(out, from.data + first, whole);
        } else {
            for (std::uint64_t k = 0; k < whole; ++k) out[k] = byte_at(from, first + k);
        }
        const unsigned rest = count & 7;
        if (rest != 0) {
            const unsigned mask = (0xFF00u >> rest) & 0xFF;
            out[whole] = static_cast<std::uint8_t>((out[whole] & ~mask) |
                                                   (byte_at(from, first + whole) & mask));
        }
        return;
    }
    while (count > 0) {
        std::uint8_t& out = data_[to >> 3];
        const unsigned offset = to & 7;
        const unsigned take = static_cast<unsigned>(std::min<std::uint64_t>(8 - offset, count));
        const unsigned mask = (0xFFu >> offset) & (0xFFu << (8 - offset - take));
        out = static_cast<std::uint8_t>((out & ~mask) | ((read8(from, from_bit) >> offset) & mask));
        to += take;
        from_bit += take;
        count -= take;
    }
}

void PacketWriter::clear(std::uint64_t to, std::uint64_t count) noexcept {
    // Bytes past the old watermark were cleared just before this field was written.
    if (to >= clear_limit_) return;
    count = std::min(count, clear_limit_ - to);
    std::uint64_t index = to >> 3;
    const unsigned offset = to & 7;
    if (offset != 0) {
        const unsigned take = static_cast<unsigned>(std::min<std::uint64_t>(8 - offset, count));
        const unsigned mask = (0xFFu >> offset) & (0xFFu << (8 - offset - take));
        data_[index] = static_cast<std::uint8_t>(data_[index] & ~mask);
        count -= take;
        ++index;
    }
    std::memset(data_ + index, 0, count >> 3);
    index += count >> 3;
    if ((count & 7) != 0) {
        data_[index] = static_cast<std::uint8_t>(data_[index] & (0xFFu >> (count & 7)));
    }
}

}  // namespace bitloom::bits
