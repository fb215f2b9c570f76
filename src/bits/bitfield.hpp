// Bit mechanics of the packing direction, free of Python: field images built from integer field
// values and from byte sequences, the byte-order step, and the bit copy that writes a field into
// the packet.
//
// A field image is a byte string whose bits are numbered from the most significant bit of its
// first byte. A field of width w is the image's last w bits; an image shorter than the field is
// followed by zero bits. Packet bit p is bit 7 - p % 8 of byte p / 8.
//
// Fields can be far wider than their contents (a 2^32 - 1 bit field holding two bytes of text),
// so an image is described rather than built: a short list of segments, each a run of bytes
// (read forwards or backwards) or a run of zero bytes. Only integer images and the bit-reversed
// part of a byte-sequence image are materialised, in buffers the caller provides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "codec/error.hpp"

namespace bitloom::bits {

using u128 = unsigned __int128;

// One run of an image: `size` bytes of `data`, or `size` zero bytes when data is null. A
// reversed run reads its bytes from last to first.
struct Segment {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    bool reversed = false;
};

class Image {
public:
    static constexpr int kMaxSegments = 3;

    void bytes(const std::uint8_t* data, std::uint64_t size) noexcept { add({data, size, false}); }
    void zeros(std::uint64_t size) noexcept { add({nullptr, size, false}); }

    // The byte-order step for `little`: the image's bytes in reverse order.
    void reverse_bytes() noexcept;

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
    [[nodiscard]] int count() const noexcept { return count_; }
    [[nodiscard]] const Segment& operator[](int i) const noexcept { return segments_[i]; }

private:
    void add(Segment segment) noexcept {
        if (segment.size == 0) return;
        segments_[count_++] = segment;
        size_ += segment.size;
    }

    Segment segments_[kMaxSegments];
    int count_ = 0;
    std::uint64_t size_ = 0;
};

// Fails for w above 64 ("Cannot encode {w} bits from a 64-bit value"): a number field's value
// is one 64-bit number.
codec::Status check_value_width(std::uint32_t w);

// The number of scratch bytes byte_sequence_image needs for `size` input bytes and width w.
std::uint64_t byte_sequence_scratch(std::uint64_t size, std::uint32_t w) noexcept;

// The image of a `binary` field: ceil(w / 8) bytes ending in the last bytes of the sequence,
// the bits above the field cleared, with `reverse` the field's bits in reverse order. The image
// may refer to `data`, to `head` and (with `reverse`) to `scratch`, which must hold
// byte_sequence_scratch(size, w) bytes; all three must outlive the image.
void byte_sequence_image(const std::uint8_t* data, std::uint64_t size, std::uint32_t w,
                         bool reverse, std::uint8_t& head, std::uint8_t* scratch, Image& out);

// The 8 bytes at `p` as a big-endian number: the one-word load of every fast field read.
inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    return __builtin_bswap64(word);
}

// The same word stored back.
inline void store_be64(std::uint8_t* p, std::uint64_t value) noexcept {
    const std::uint64_t word = __builtin_bswap64(value);
    std::memcpy(p, &word, 8);
}

// ORs `bits` into the big-endian word at `p`: the one-word write of a field into a record that
// was cleared first.
inline void or_be64(std::uint8_t* p, std::uint64_t bits) noexcept {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    word |= __builtin_bswap64(bits);
    std::memcpy(p, &word, 8);
}

// The bit copy of one number and its inverse, on the packet bit numbering. Both touch only the
// bytes that hold the field's bits, except that within the first `size` bytes of `data` they
// may load (and store back unchanged) whole words around them.

// The w bits (w <= 64) from packet bit `bit` on, right-aligned. Requires bit + w <= 8 * size.
inline std::uint64_t read_bits(const std::uint8_t* data, std::uint64_t size, std::uint64_t bit,
                               std::uint32_t w) noexcept {
    if (w == 0) return 0;
    const std::uint64_t index = bit >> 3;
    const unsigned offset = bit & 7;
    if (offset + w <= 64 && index + 8 <= size) [[likely]] {
        return (load_be64(data + index) << offset) >> (64 - w);
    }
    // Up to nine bytes, gathered in a 128-bit number.
    const std::uint64_t last = (bit + w - 1) >> 3;
    u128 gathered = 0;
    for (std::uint64_t i = index; i <= last; ++i) gathered = gathered << 8 | data[i];
    const auto below = static_cast<unsigned>(8 * (last - index + 1) - offset - w);
    const std::uint64_t all = ~std::uint64_t{0};
    return static_cast<std::uint64_t>(gathered >> below) & (w == 64 ? all : ~(all << w));
}

// The w bits (w <= 128) from packet bit `bit` on, right-aligned.
inline u128 read_bits128(const std::uint8_t* data, std::uint64_t size, std::uint64_t bit,
                         std::uint32_t w) noexcept {
    if (w <= 64) return read_bits(data, size, bit, w);
    const std::uint32_t high = w - 64;
    return u128{read_bits(data, size, bit, high)} << 64 | read_bits(data, size, bit + high, 64);
}

// Writes the low w bits (w <= 64) of `field` at packet bit `bit`; every other bit is kept.
// Requires bit + w <= 8 * size.
inline void write_bits(std::uint8_t* data, std::uint64_t size, std::uint64_t bit,
                       std::uint32_t w, std::uint64_t field) noexcept {
    if (w == 0) return;
    std::uint64_t index = bit >> 3;
    unsigned offset = bit & 7;
    const std::uint64_t all = ~std::uint64_t{0};
    if (offset + w <= 64 && index + 8 <= size) [[likely]] {
        // One big-endian word read, merged and written back.
        const unsigned shift = 64 - offset - w;
        const std::uint64_t mask = (w == 64 ? all : ~(all << w)) << shift;
        store_be64(data + index, (load_be64(data + index) & ~mask) | ((field << shift) & mask));
        return;
    }
    std::uint32_t length = w;
    while (length > 0) {
        const unsigned take = 8 - offset < length ? 8 - offset : length;
        const unsigned shift = 8 - offset - take;
        const unsigned mask = ((1u << take) - 1) << shift;
        const auto bits = static_cast<unsigned>(field >> (length - take)) << shift;
        data[index] = static_cast<std::uint8_t>((data[index] & ~mask) | (bits & mask));
        length -= take;
        ++index;
        offset = 0;
    }
}

// The same for w <= 128.
inline void write_bits128(std::uint8_t* data, std::uint64_t size, std::uint64_t bit,
                          std::uint32_t w, u128 field) noexcept {
    if (w <= 64) return write_bits(data, size, bit, w, static_cast<std::uint64_t>(field));
    const std::uint32_t high = w - 64;
    write_bits(data, size, bit, high, static_cast<std::uint64_t>(field >> 64));
    write_bits(data, size, bit + high, 64, static_cast<std::uint64_t>(field));
}

// A packet being filled. Its bytes from `zeroed` onwards have not been cleared yet: they are
// cleared as fields reach them and by finish(), so a call that fails early never touches the
// rest of a large packet.
class PacketWriter {
public:
    // `size` is at most 2^60 bytes, so every bit position inside the packet, plus a width,
    // fits in 64 bits.
    PacketWriter(std::uint8_t* data, std::uint64_t size) noexcept;

    // A packet of at most this many bytes is cleared at once, when the writer is made: its
    // bytes may then be written directly as well as through the writer.
    static constexpr std::uint64_t kClearAtOnce = 4096;

    // Writes the field of width w taken from `image` at packet bit `start`: every bit of the
    // field's range inside the packet, zeros included; bits beyond the packet are dropped.
    void write(u128 start, std::uint32_t w, const Image& image) noexcept;

    // Clips the field at start..start+w to the packet and clears the packet up to its end, for
    // a write of its bits straight into data(). False when nothing of it lies inside; else
    // `first` and `length` give the bits to write.
    bool reach(u128 start, std::uint32_t w, std::uint64_t& first, std::uint64_t& length) noexcept;
    [[nodiscard]] std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    // Clears whatever no field has reached.
    void finish() noexcept;

private:
    void copy(std::uint64_t to, const Segment& from, std::uint64_t from_bit,
              std::uint64_t count) noexcept;
    void clear(std::uint64_t to, std::uint64_t count) noexcept;

    std::uint8_t* data_;
    std::uint64_t size_;
    std::uint64_t zeroed_ = 0;       // bytes [0, zeroed_) have been cleared
    std::uint64_t clear_limit_ = 0;  // bit where the current field's fresh zeros begin
};

}  // namespace bitloom::bits
