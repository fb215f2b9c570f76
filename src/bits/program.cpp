/*
 * Turns a field description into a compiled Field (codec, value limits, byte order, zero-based
 * permutation) and supplies the per-field work the record loops call: reading and writing values
 * up to 128 bits, laying byte fields out as images, trimming text padding, and encoding integers.
 * compile_field must run first, because the fast range checks in encode_int read the limits
 * set_limits stores on the Field. On read, the byte-order step runs before bit reversal; on write,
 * reversal runs first, so each undoes the other. The *_error functions rebuild a codec's message
 * only after a fast path has already said no.
 */
#include "bits/program.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "bits/bit_reverse.hpp"
#include "codec/pack_encodings.hpp"
#include "codec/unpack_encodings.hpp"
#include "bits/unpack_field.hpp"

namespace bitloom::bits {
namespace {

// The ternary avoids shifting a 64-bit value by 64, which is undefined. mask64(3) is 0b111, and
// mask64(64) is all ones.
constexpr std::uint64_t mask64(std::uint32_t bits) noexcept {
    return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1;
}

constexpr u128 mask128(std::uint32_t bits) noexcept {
    return bits >= 128 ? ~u128{0} : (u128{1} << bits) - 1;
}

using bits::bswap128;
using bits::reverse128;
using bits::reverse8;

// The error builders are cold and out of line, so the hot compile and encode paths carry no string
// building.
[[gnu::cold, gnu::noinline]] codec::CodecError wrong_fixed_width(const codec::FormatRow& row,
                                                                  std::uint32_t w) {
    return codec::value_error(std::string(row.label) + " requires a " +
                              std::to_string(row.width) + "-bit field, not " + std::to_string(w) +
                              " bits");
}

[[gnu::cold, gnu::noinline]] codec::CodecError order_needs_bytes(std::string_view order,
                                                                 std::uint32_t w) {
    return codec::value_error(
        "byte_order '" + std::string(order) + "' needs a width that is a multiple of 8 bits, not " +
        std::to_string(w) +
        ": the byte-order step moves whole bytes, and a field that does not fill its last byte "
        "would lose bits");
}

[[gnu::cold, gnu::noinline]] codec::CodecError wrong_digit_count(std::string_view order,
                                                                 std::uint32_t bytes) {
    return codec::value_error("byte_order '" + std::string(order) + "' has " +
                              std::to_string(order.size()) + " digits, but the field has " +
                              std::to_string(bytes) + " bytes (one digit per byte)");
}

[[gnu::cold, gnu::noinline]] codec::CodecError negative_unsigned_bcd() {
    // Unpacked BCD has no sign position: the magnitude alone would come back.
    return codec::value_error("Cannot encode negative value in unsigned BCD");
}

// The codec's own refusal of the width, found by encoding zero, then the image's (a field
// value is at most 64 bits).
codec::Status check_integer_width(const Field& f) {
    // Encoding zero lets the codec reject widths it cannot hold, such as sign-magnitude under 2
    // bits. It relies on set_limits having run. Unsigned accepts any width here and is checked
    // only by check_value_width.
    if (f.codec != Codec::Unsigned) {
        std::uint64_t ignored;
        if (!encode_int(f, 0, ignored)) return encode_int_error(f, 0);
    }
    return check_value_width(f.bits);
}

// The bytes of a field image: text left-aligned, binary right-aligned. Chunk j is image byte j
// before the byte-order step, as the 8 bits that stand at field bits 8j .. 8j + 7 (the last
// chunk's low bits fall beyond a field that does not fill its last byte).

std::uint8_t value_chunk(const Field& f, const std::uint8_t* data, std::uint64_t n,
                         std::uint64_t j) noexcept {
    // Text is left-aligned: chunks past the text are zero padding. Little order reverses only the
    // text's bytes, and chunk_at leaves the padding where it is.
    if (f.codec == Codec::Text) {
        if (j >= n) return 0;
        return f.order == Order::Little ? data[n - 1 - j] : data[j];
    }
    // With bit reversal, image byte j is the value's last-but-j byte with its bits mirrored, so
    // the image starts from the value's low end.
    if (f.reverse) return j < n ? reverse8(data[n - 1 - j]) : 0;
    // Field bit i is bit 8n - w + i of the value's bytes; bits outside them read as zero.
    const std::int64_t p = static_cast<std::int64_t>(8 * n) - static_cast<std::int64_t>(f.bits) +
                           static_cast<std::int64_t>(8 * j);
    // p is where field bit 8j sits in the value's bytes. For w = 12 and n = 2: j = 0 gives p = 4
    // and reads bits 4..11; j = 1 gives p = 12, reads 4 bits, and shifts them left by 4. A short
    // value gives negative p, so the leading chunks read as zero and the value comes out
    // right-aligned.
    const std::int64_t first = std::max<std::int64_t>(p, 0);
    const std::int64_t last = std::min<std::int64_t>(p + 8, static_cast<std::int64_t>(8 * n));
    if (first >= last) return 0;
    const std::uint64_t bits = bits::read_bits(data, n, static_cast<std::uint64_t>(first),
                                                 static_cast<std::uint32_t>(last - first));
    // Shifting by p + 8 - last left-aligns a chunk cut short by the value's end.
    return static_cast<std::uint8_t>(bits << (p + 8 - last));
}

// The image byte that stands at field byte k after the byte-order step (binary little reverses
// the whole image; text little reverses only the text, in value_chunk).
std::uint64_t chunk_at(const Field& f, std::uint64_t k) noexcept {
    switch (f.order) {
        case Order::Big: return k;
        // Binary little order swaps the whole image end for end. Text little order was already
        // handled in value_chunk, so it maps straight through here.
        case Order::Little: return f.codec == Codec::Text ? k : f.bytes - 1 - k;
        case Order::Permuted: return f.permutation[k];
    }
    return k;
}

}  // namespace

// These are the ranges encode_int checks against, so every compiled field must pass through here.
void set_limits(Field& f) noexcept {
    const std::uint32_t w = f.bits;
    switch (f.codec) {
        case Codec::Unsigned: f.umax = mask64(w); break;
        case Codec::PackedBcd:
            // Digits in at most 16 nibbles (the codec's 64-bit field value).
            f.umax = 0;
            // Each whole nibble adds a 9 digit: w = 12 gives 999. Digits stop at 16, even for
            // wider fields.
            for (std::uint32_t k = 0; k < w / 4 && k < 16; ++k) f.umax = 10 * f.umax + 9;
            break;
        case Codec::TwosComplement:
            // Two's complement over 8 bits: imax = 127, imin = -128. A zero-width field holds only
            // 0.
            f.imax = w == 0 ? 0 : static_cast<std::int64_t>(mask64(w - 1));
            f.imin = w == 0 ? 0 : -f.imax - 1;
            break;
        case Codec::OnesComplement:
        case Codec::SignMagnitude:
            f.imax = w == 0 ? 0 : static_cast<std::int64_t>(mask64(w - 1));
            // Ones' complement and sign-magnitude have a negative zero, so their range is
            // symmetric: 8 bits give -127..127.
            f.imin = -f.imax;
            break;
        default: break;
    }
}


// The pack encoding table is searched first, and the unpack decodings are the fallback. The match
// is copied into `out` only on success.
bool find_encoding(std::string_view lowered, Encoding& out) noexcept {
    const Encoding* found = codec::find_pack_encoding(lowered);
    if (found == nullptr) {
        found = codec::find_unpack_decoding_ascii(lowered.data(), lowered.size());
    }
    if (found == nullptr) return false;
    out = *found;
    return true;
}

bool parse_order(std::string_view lowered, Order& order) noexcept {
    if (lowered == "big") {
        order = Order::Big;
        return true;
    }
    if (lowered == "little") {
        order = Order::Little;
        return true;
    }
    // The length limit keeps every digit index within the 32-bit `seen` mask.
    if (lowered.empty() || lowered.size() > kMaxPermutedBytes) return false;
    unsigned seen = 0;
    for (char c : lowered) {
        const int digit = c - '0';
        // Each digit must lie in 1..length and appear once. "2143" passes; "2243" and "2153" fail.
        if (digit < 1 || digit > static_cast<int>(lowered.size()) || (seen >> digit & 1) != 0) {
            return false;
        }
        seen |= 1u << digit;
    }
    order = Order::Permuted;
    return true;
}

// The steps run in a fixed order: codec and width, then limits, then the integer width check
// (which needs the limits), then the byte order.
codec::Result<Field> compile_field(const FieldSpec& described) {
    Field f;
    f.offset = described.offset;
    f.bits = described.bits;
    // Bytes round up: 12 bits give 2 bytes, the last one partly used.
    f.bytes = static_cast<std::uint32_t>((std::uint64_t{described.bits} + 7) / 8);
    f.order = described.order;
    f.reverse = described.reverse;
    const Encoding& e = described.encoding;
    const std::uint32_t w = f.bits;

    // A float family picks its format by width and fails when the family has no format of that
    // width.
    if (e.family) {
        const codec::Format* format = codec::family_format(e.float_family, w);
        if (format == nullptr) return codec::unsupported_float_width(e.float_family, w);
        f.codec = *format;
    } else {
        const codec::FormatRow& row = codec::format_row(e.format);
        // A width of 0 in the format row means the format accepts any width.
        if (row.width != 0 && w != row.width) return wrong_fixed_width(row, w);
        f.codec = e.format;
        if (f.codec == Codec::Text) f.form = e.form;
    }
    f.kind = codec::format_row(f.codec).kind;
    set_limits(f);
    if (f.kind == ValueKind::UInt || f.kind == ValueKind::Int) {
        codec::Status width = check_integer_width(f);
        if (!width.ok()) return width.take_error();
    }

    if (f.order != Order::Big) {
        const std::string_view name = f.order == Order::Little ? "little" : described.permutation;
        // Little and permuted orders move whole bytes, so a 12-bit field is refused here rather
        // than losing 4 bits later.
        if (w % 8 != 0) return order_needs_bytes(name, w);
        if (f.order == Order::Permuted) {
            if (described.permutation.size() != f.bytes) return wrong_digit_count(name, f.bytes);
            for (std::size_t k = 0; k < described.permutation.size(); ++k) {
                // Digits are stored zero-based: "21" becomes {1, 0}.
                f.permutation[k] = static_cast<std::uint8_t>(described.permutation[k] - '1');
            }
        }
    }
    return f;
}

// ---- field values ------------------------------------------------------------------------------

u128 field_value128(const Field& f, const std::uint8_t* record, std::uint64_t avail) noexcept {
    const std::uint32_t w = f.bits;
    // Fields of 64 bits or fewer take the 64-bit path. Wider ones are read big-endian into a u128
    // and then reordered.
    if (w <= 64) return field_value(f, record, avail);
    u128 v = bits::read_bits128(record, avail, f.offset, w);
    // Permutations span at most 9 bytes, so a field this wide is big or little.
    if (f.order == Order::Little) {
        // compile_field guarantees w is a multiple of 8 here. The byte swap puts the field's bytes
        // at the top, and the shift brings them back down.
        v = bswap128(v) >> (128 - w);
    } else if (f.order == Order::Permuted) {
        const std::uint32_t n = f.bytes;
        u128 image = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            // Field byte k, counted from the top, lands at image byte permutation[k]. put_value128
            // applies the inverse.
            const u128 byte = v >> (8 * (n - 1 - k)) & 0xFF;
            image |= byte << (8 * (n - 1 - f.permutation[k]));
        }
        v = image;
    }
    // Reversal comes after the byte-order step on read, which mirrors put_value128.
    if (f.reverse) v = reverse128(v) >> (128 - w);
    return v;
}

void put_value_clipped(PacketWriter& writer, const Field& f, u128 start,
                       std::uint64_t value) noexcept {
    std::uint64_t first, length;
    // When reach reports no overlap with the writer, nothing is written. Otherwise only the
    // ordered image's leading `length` bits are written, starting at `first`.
    if (!writer.reach(start, f.bits, first, length)) return;
    // The bits of order()'s result above the field's width fall above `length` here.
    write_bits(writer.data(), writer.size(), first, static_cast<std::uint32_t>(length),
               order(f, value) >> (f.bits - length));
}

void put_value128(const Field& f, std::uint8_t* record, std::uint64_t size, u128 value) noexcept {
    const std::uint32_t w = f.bits;
    if (w <= 64) return put_value(f, record, size, static_cast<std::uint64_t>(value));
    // Masking drops bits above the width. Reversal then comes before the byte-order step, the
    // reverse of field_value128's order.
    u128 v = value & mask128(w);
    if (f.reverse) v = reverse128(v) >> (128 - w);
    if (f.order == Order::Little) {
        v = bswap128(v) >> (128 - w);
    } else if (f.order == Order::Permuted) {
        const std::uint32_t n = f.bytes;
        u128 out = 0;
        for (std::uint32_t k = 0; k < n; ++k) {
            // Output byte k takes image byte permutation[k], which undoes the gather in
            // field_value128.
            const u128 byte = v >> (8 * (n - 1 - f.permutation[k])) & 0xFF;
            out |= byte << (8 * (n - 1 - k));
        }
        v = out;
    }
    bits::write_bits128(record, size, f.offset, w, v);
}

// ---- byte fields -------------------------------------------------------------------------------

bool bytes_fit(const Field& f, const std::uint8_t* data, std::uint64_t n) noexcept {
    // Text must fit in the field's whole bytes. Shorter text is padded with zeros after it.
    if (f.codec == Codec::Text) return n <= f.bits / 8;
    // A shorter binary value fits, because put_bytes zero-fills the bytes before it.
    if (n < f.bytes) return true;
    if (n > f.bytes) return false;
    const unsigned excess = 8 * f.bytes - f.bits;
    // With exactly f.bytes bytes, the bits above the width must be zero. For w = 12, the top 4
    // bits of data[0] must be clear.
    return excess == 0 || (data[0] >> (8 - excess)) == 0;
}

void put_bytes(const Field& f, std::uint8_t* record, std::uint64_t size, const std::uint8_t* data,
               std::uint64_t n) noexcept {
    const std::uint64_t w = f.bits;
    const std::uint64_t count = f.bytes;
    // The fast path needs byte alignment, whole bytes, big order and no reversal. Text ignores the
    // reverse flag.
    const bool plain = f.order == Order::Big && (f.codec == Codec::Text || !f.reverse);
    if (plain && f.offset % 8 == 0 && w % 8 == 0) {
        // Whole bytes in place: the value, and zero bytes before (binary) or after (text) it.
        std::uint8_t* out = record + f.offset / 8;
        // This needs n <= f.bytes, as bytes_fit ensures; a larger n would wrap pad.
        const std::uint64_t pad = count - n;
        if (f.codec == Codec::Text) {
            if (n != 0) std::memcpy(out, data, n);
            std::memset(out + n, 0, pad);
        } else {
            std::memset(out, 0, pad);
            if (n != 0) std::memcpy(out + pad, data, n);
        }
        return;
    }
    // Field byte k receives image chunk chunk_at(k). The last byte takes only its leading take
    // bits: for w = 12, k = 1 writes the chunk's top 4 bits.
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::uint8_t chunk = value_chunk(f, data, n, chunk_at(f, k));
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(8, w - 8 * k));
        bits::write_bits(record, size, f.offset + 8 * k, take, chunk >> (8 - take));
    }
}

void field_bytes(const Field& f, const std::uint8_t* record, std::uint8_t* out) noexcept {
    const std::uint64_t w = f.bits;
    const std::uint64_t count = f.bytes;
    if (count == 0) return;
    // Reads are bounded to the bytes the field reaches. `out` must hold f.bytes bytes.
    const std::uint64_t end = (f.offset + w + 7) / 8;  // the bytes the reads may touch
    // The field's bytes, left-aligned, each put where its image byte belongs.
    for (std::uint64_t k = 0; k < count; ++k) {
        const auto take = static_cast<std::uint32_t>(std::min<std::uint64_t>(8, w - 8 * k));
        const auto chunk = static_cast<std::uint8_t>(
            bits::read_bits(record, end, f.offset + 8 * k, take) << (8 - take));
        // Chunks come out left-aligned, so a binary field needs the right-align pass below.
        out[chunk_at(f, k)] = chunk;
    }
    if (f.codec == Codec::Text) {
        if (f.order == Order::Little) {
            // The text was reversed before its padding: reverse the text part back.
            std::reverse(out, out + text_length(f, out));
        }
        return;
    }
    // Reversing the byte order and each byte's bits undoes value_chunk's reverse8(data[n-1-j]).
    if (f.reverse) {
        // Chunk j holds value byte n-1-j bit-reversed.
        std::reverse(out, out + count);
        for (std::uint64_t i = 0; i < count; ++i) out[i] = reverse8(out[i]);
        return;
    }
    // Right-align: shift the field's bits down by the bits above the field.
    const unsigned excess = static_cast<unsigned>(8 * count - w);
    if (excess == 0) return;
    // Going from the last byte down keeps out[i - 1] unshifted while it is read. For w = 12,
    // out[1] becomes out[0] << 4 | out[1] >> 4, and out[0] becomes out[0] >> 4.
    for (std::uint64_t i = count; i-- > 0;) {
        const unsigned high = i > 0 ? out[i - 1] : 0;
        out[i] = static_cast<std::uint8_t>((high << (8 - excess) | out[i] >> excess) & 0xFF);
    }
}

// The code unit is 2 bytes for UTF-16 forms, 4 for UTF-32 forms, and 1 otherwise.
std::size_t text_length(const Field& f, const std::uint8_t* image) noexcept {
    std::size_t unit = 1;
    switch (f.form) {
        case codec::TextForm::Utf16:
        case codec::TextForm::Utf16Le:
        case codec::TextForm::Utf16Be: unit = 2; break;
        case codec::TextForm::Utf32:
        case codec::TextForm::Utf32Le:
        case codec::TextForm::Utf32Be: unit = 4; break;
        default: break;
    }
    std::size_t length = f.bytes;
    // A partial unit at the end holds only padding when it is zero.
    std::size_t tail = length % unit;
    // A trailing partial unit is trimmed byte by byte. If a nonzero byte remains in it, the length
    // stops there.
    while (tail > 0 && image[length - 1] == 0) {
        --length;
        --tail;
    }
    if (tail != 0) return length;
    // Whole zero units are then trimmed from the end. For UTF-16, the bytes 41 00 00 00 00 keep
    // length 2.
    while (length >= unit) {
        bool zero = true;
        for (std::size_t i = length - unit; i < length; ++i) zero &= image[i] == 0;
        if (!zero) break;
        length -= unit;
    }
    return length;
}

// ---- decoding and encoding ---------------------------------------------------------------------

codec::CodecError decode_error(const Field& f, const std::uint8_t* record, std::uint64_t avail) {
    // Only BCD codecs are handled. The codec's decoder re-reads the field value to produce its
    // message for a decode that already failed.
    const std::uint64_t v = field_value(f, record, avail);
    const bool is_signed = f.codec == Codec::PackedBcdSigned || f.codec == Codec::BcdSigned;
    codec::Result<std::int64_t> decoded =
        f.codec == Codec::PackedBcd || f.codec == Codec::PackedBcdSigned
            ? codec::decode_packed_bcd(v, f.bits, is_signed)
            : codec::decode_unpacked_bcd(v, f.bits, is_signed);
    if (!decoded.ok()) return decoded.take_error();
    // This is reached only when the codec accepts the value after all.
    return codec::value_error("bitloom_layout: the field decodes without error");
}

// Returns false without building a message. encode_int_error explains the refusal afterwards.
bool encode_int(const Field& f, std::int64_t value, std::uint64_t& field) noexcept {
    switch (f.codec) {
        case Codec::Unsigned:
            if (value < 0 || static_cast<std::uint64_t>(value) > f.umax) return false;
            field = static_cast<std::uint64_t>(value);
            return true;
        case Codec::TwosComplement:
            if (value < f.imin || value > f.imax) return false;
            // The value is masked to the width: -1 in 8 bits gives 0xFF.
            field = static_cast<std::uint64_t>(value) & mask64(f.bits);
            return true;
        case Codec::OnesComplement:
        case Codec::SignMagnitude:
            // A sign-magnitude field needs a sign bit and at least one magnitude bit.
            if (value < f.imin || value > f.imax || (f.codec == Codec::SignMagnitude && f.bits < 2)) {
                return false;
            }
            if (value >= 0) {
                field = static_cast<std::uint64_t>(value);
            } else if (f.codec == Codec::OnesComplement) {
                // The magnitude's bits are inverted within the width: -5 in 8 bits gives 0xFA.
                field = ~static_cast<std::uint64_t>(-value) & mask64(f.bits);
            } else {
                // The sign bit is set over the magnitude: -5 in 8 bits gives 0x85.
                field = std::uint64_t{1} << (f.bits - 1) | static_cast<std::uint64_t>(-value);
            }
            return true;
        default: break;
    }
    codec::Result<std::uint64_t> encoded = std::uint64_t{0};
    switch (f.codec) {
        case Codec::PackedBcd: encoded = codec::encode_packed_bcd(value, f.bits, false); break;
        case Codec::PackedBcdSigned: encoded = codec::encode_packed_bcd(value, f.bits, true); break;
        case Codec::Bcd:
            // Unsigned unpacked BCD refuses negatives itself, so the magnitude alone is never
            // stored.
            if (value < 0) return false;
            encoded = codec::encode_unpacked_bcd(value, f.bits, false);
            break;
        case Codec::BcdSigned: encoded = codec::encode_unpacked_bcd(value, f.bits, true); break;
        default: return false;
    }
    if (!encoded.ok()) return false;
    field = encoded.value();
    return true;
}

bool encode_uint(const Field& f, std::uint64_t value, std::uint64_t& field) noexcept {
    // A value up to INT64_MAX goes through the signed path. Above that, only an Unsigned field
    // wide enough can take it.
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return encode_int(f, static_cast<std::int64_t>(value), field);
    }
    if (f.codec == Codec::Unsigned && value <= f.umax) {
        field = value;
        return true;
    }
    return false;
}

// The same switch as encode_int, but it calls the codec encoders to get their own refusal text.
codec::CodecError encode_int_error(const Field& f, std::int64_t value) {
    const std::uint32_t w = f.bits;
    codec::Result<std::uint64_t> encoded = std::uint64_t{0};
    switch (f.codec) {
        case Codec::Unsigned:
            if (value < 0) {
                return codec::value_error("Value " + std::to_string(value) +
                                          " is negative: an unsigned field holds 0 to " +
                                          std::to_string(f.umax));
            }
            return encode_uint_error(f, static_cast<std::uint64_t>(value));
        case Codec::TwosComplement: encoded = codec::encode_twos_complement(value, w); break;
        case Codec::OnesComplement: encoded = codec::encode_ones_complement(value, w); break;
        case Codec::SignMagnitude: encoded = codec::encode_sign_magnitude(value, w); break;
        case Codec::PackedBcd: encoded = codec::encode_packed_bcd(value, w, false); break;
        case Codec::PackedBcdSigned: encoded = codec::encode_packed_bcd(value, w, true); break;
        case Codec::Bcd:
            if (value < 0) return negative_unsigned_bcd();
            encoded = codec::encode_unpacked_bcd(value, w, false);
            break;
        case Codec::BcdSigned: encoded = codec::encode_unpacked_bcd(value, w, true); break;
        default: return codec::value_error("bitloom_layout: not an integer field");
    }
    if (!encoded.ok()) return encoded.take_error();
    return codec::value_error("bitloom_layout: the value encodes without error");
}

// Unsigned fields and values above INT64_MAX get a plain "too large" message. Other values go to
// the signed builder.
codec::CodecError encode_uint_error(const Field& f, std::uint64_t value) {
    if (f.codec == Codec::Unsigned) {
        return codec::value_error("Value " + std::to_string(value) + " is too large for " +
                                  std::to_string(f.bits) + " bits");
    }
    if (value <= static_cast<std::uint64_t>(INT64_MAX)) {
        return encode_int_error(f, static_cast<std::int64_t>(value));
    }
    return codec::value_error("Value " + std::to_string(value) + " is too large for " +
                              std::to_string(f.bits) + " bits");
}

// Non-float fields are refused with a message rather than passed to the float codec.
codec::Result<u128> encode_float(const Field& f, double value) {
    if (f.kind == ValueKind::Float) return codec::encode_float(f.codec, value);
    return codec::value_error("bitloom_layout: not a float field");
}

}  // namespace bitloom::bits
