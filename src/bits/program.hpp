// The field program of a layout: its fields compiled once into plain structs, and the pure
// functions that run them on raw bytes. No Python here: a program is built from field
// descriptions already read out of their dicts, and runs on a pointer and a length, for one
// record (Layout.pack, Layout.unpack) or field by field over many records (the column loops).
//
// Bits. A record's bit p is bit 7 - p % 8 of its byte p / 8. A field of width w at bit offset s
// occupies record bits s .. s + w - 1. What pack writes there is what bitloom.pack_parameters
// writes for the same item:
//
//   value --codec--> field value (an unsigned number of w bits)
//         --bit order--> with reverse_bits, its w bits in reverse order
//         --byte order--> its big-endian image of w / 8 bytes, reversed (little) or permuted
//         --bit copy--> the w bits at s.
//
// Byte orders other than big need w a multiple of 8, so the image is the field exactly.
// Unpacking runs the steps backwards: read_bits, undo the byte order, undo the bit order, decode.
// Binary fields hold their bytes right-aligned in the image (zero bytes before a shorter value),
// text fields left-aligned (zero padding after the text); see field_bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bcd.hpp"
#include "codec/error.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/format.hpp"
#include "codec/text/text.hpp"
#include "bits/bitfield.hpp"
#include "bits/unpack_field.hpp"

namespace bitloom::bits {

// The conversion between a field value and a value: a row of the format table
// (codec/format.hpp). The legacy floats (IEEE 754-1985, MIL-STD-1750A, DEC, IBM and TI) decode
// from up to 80 bits; Binary holds bytes right-aligned in the field's image, Text (in
// Field::form) left-aligned and zero-padded.
using Codec = codec::Format;

// What a field holds on the Python side and in a column: the element type of its column
// (UInt std::uint64_t, Int std::int64_t, Float double, Bytes Field::bytes bytes, Text str of at
// most Field::bytes bytes of encoded text).
using ValueKind = codec::ValueKind;

enum class Order : std::uint8_t {
    Big,
    Little,    // the image's bytes reversed
    Permuted,  // the image's bytes in the order of Field::permutation
};

// Byte-order permutations are written one decimal digit per byte, so they span at most 9 bytes.
inline constexpr std::uint32_t kMaxPermutedBytes = 9;

// Widths up to this many bits are read and written as one number (u128); wider fields are
// binary or text.
inline constexpr std::uint32_t kMaxNumberBits = 128;

struct Field {
    std::uint64_t offset = 0;  // first bit, from the start of the record
    std::uint32_t bits = 0;    // width w
    std::uint32_t bytes = 0;   // (w + 7) / 8: the size of the image
    Codec codec = Codec::Unsigned;
    ValueKind kind = ValueKind::UInt;
    Order order = Order::Big;
    bool reverse = false;  // reverse_bits (text fields ignore it, as both packet functions do)
    codec::TextForm form = codec::TextForm::Utf8;  // Codec::Text
    // Order::Permuted: image byte permutation[k] (0 = most significant) stands at byte k of
    // the field.
    std::uint8_t permutation[16] = {};
    // The values pack accepts without consulting the codec: Unsigned up to umax, and PackedBcd
    // (unsigned) up to umax, its largest value of all nines; the signed
    // integer codecs from imin to imax. Outside them the codec decides (and words the error).
    std::uint64_t umax = 0;
    std::int64_t imin = 0;
    std::int64_t imax = 0;
    // The packet functions' reading when unpacking, for their text fields, their little-endian
    // numbers and their numbers wider than 8 bytes (never set by a layout): the field is the
    // `bytes` whole bytes from byte offset / 8 on (the offset is a whole byte), its value the
    // low `bits` bits of their number after the byte-order step; a text field's text is all of
    // those bytes, padding included. A number wider than 8 bytes is read from 8 of them (see
    // read_width), placed at the ones its value comes from. (Their other big-endian numbers are
    // the low bits of their whole bytes: plain fields, right-aligned.)
    bool whole_bytes = false;

    [[nodiscard]] std::uint64_t end() const noexcept { return offset + bits; }
};

// The bits a field's raw value is read from: its width, or the whole bytes that hold it (for a
// number, at most 8 of them: the packet functions read a wider number's value from 8 bytes).
inline std::uint32_t read_width(const Field& f) noexcept {
    if (!f.whole_bytes) [[likely]] return f.bits;
    return f.kind == ValueKind::Text || f.bytes < 8 ? 8 * f.bytes : 64;
}

// The raw bits (as read_bits reads read_width bits) that a field's value depends on: all of
// them, but for a whole-byte little-endian number of at most 8 bytes not all of whose bits it
// holds, the bits above its value in its last byte (the top of its little-endian number),
// which belong to whatever lies there.
inline std::uint64_t raw_keep(const Field& f) noexcept {
    const std::uint32_t pad = 8 * f.bytes - f.bits;
    if (!f.whole_bytes || f.order != Order::Little || f.kind == ValueKind::Text || pad == 0 ||
        f.bytes > 8) {
        return ~std::uint64_t{0};
    }
    return ~(((std::uint64_t{1} << pad) - 1) << (8 - pad));
}

// The word plan of a field of 1 to 64 bits lying in one 8-byte word: its raw bits are the
// big-endian word at byte `index` of the record shifted left by `left`, then right by `right`,
// and those of them it depends on are `keep`.
struct WordPlan {
    std::uint64_t index = 0;
    std::uint64_t keep = ~std::uint64_t{0};
    std::uint8_t left = 0;
    std::uint8_t right = 0;
    bool read = false;  // the field lies in one word
};

inline WordPlan word_plan(const Field& f) noexcept {
    WordPlan plan;
    plan.keep = raw_keep(f);
    const std::uint32_t width = read_width(f);
    const std::uint64_t offset = f.offset % 8;
    plan.index = f.offset / 8;
    if (width != 0 && offset + width <= 64) {
        plan.read = true;
        plan.left = static_cast<std::uint8_t>(offset);
        plan.right = static_cast<std::uint8_t>(64 - width);
    }
    return plan;
}

// A compiled layout: its fields in order, and the record size that holds them all.
struct Program {
    std::vector<Field> fields;
    // The furthest end of any field as the fields are placed: the bits a record holds, to pack
    // and to unpack.
    std::uint64_t size_bits = 0;
    std::uint64_t size_bytes = 0;  // (size_bits + 7) / 8
    // No two fields share a bit, so fields may be written in any order.
    bool disjoint = true;
};

// ---- compiling ---------------------------------------------------------------------------------

// An encoding name after lower-casing, resolved through the union of the two packet
// directions' name tables: a format, whose row gives the width the name implies (ieee754_f32:
// 32), or a float family whose member the width chooses (ieee754, ti, ibm, ...).
using Encoding = codec::Selection;
// False when neither table lists the name.
bool find_encoding(std::string_view lowered, Encoding& out) noexcept;

// A field as its dict describes it, names resolved.
struct FieldSpec {
    Encoding encoding;
    std::uint32_t bits = 0;
    Order order = Order::Big;
    std::string_view permutation;  // Order::Permuted: the digits as given
    bool reverse = false;
    std::uint64_t offset = 0;
};

// The byte order text after lower-casing: big, little, or a permutation of the digits 1..n.
// False when it is none of these; the width is checked by compile_field.
bool parse_order(std::string_view lowered, Order& order) noexcept;

// Checks everything pack_parameters would check of the item at call time whatever its value
// (width, byte order, BCD capacity, supported formats) and compiles it. The error is the one
// the packet functions give (or, for what only layouts refuse, says why), without the field
// prefix.
codec::Result<Field> compile_field(const FieldSpec& described);

// Sets the value limits of an integer codec's field (umax, imin, imax) from its codec and width,
// once the codec has accepted the width.
void set_limits(Field& f) noexcept;

// ---- the bit mechanics -------------------------------------------------------------------------

// The bit mechanics (bits/bitfield.hpp): read_bits and read_bits128 (w bits at any bit
// position, right-aligned), write_bits and write_bits128 (the inverse, the bits around kept),
// load_be64, store_be64 and or_be64 (the one-word load, store and OR-ed write).

// The field value of a field of up to 64 bits from its raw bits (what read_bits gives at
// f.offset): byte order and bit order undone.
inline std::uint64_t unorder(const Field& f, std::uint64_t raw) noexcept;
// The inverse: the raw bits that stand in the record for a field value.
inline std::uint64_t order(const Field& f, std::uint64_t value) noexcept;

// The field value of `f` in a record: its bits read at f.offset, byte order and bit order
// undone. `avail` is the number of bytes readable from `record` on (at least the record size;
// more lets the reader load whole words). For fields of up to 64 bits.
inline std::uint64_t field_value(const Field& f, const std::uint8_t* record,
                                 std::uint64_t avail) noexcept {
    return unorder(f, read_bits(record, avail, f.offset, read_width(f)));
}
// The same for fields of up to 128 bits.
u128 field_value128(const Field& f, const std::uint8_t* record, std::uint64_t avail) noexcept;

// The inverse: writes the field value (its low w bits) into the record, bits around the field
// kept.
inline void put_value(const Field& f, std::uint8_t* record, std::uint64_t size,
                      std::uint64_t value) noexcept {
    write_bits(record, size, f.offset, f.bits, order(f, value));
}
void put_value128(const Field& f, std::uint8_t* record, std::uint64_t size, u128 value) noexcept;
// The same through a packet writer (the packet functions' general path), the field (of up to 64
// bits) placed at bit `start` rather than f.offset, cut at the packet's end.
void put_value_clipped(PacketWriter& writer, const Field& f, u128 start,
                       std::uint64_t value) noexcept;

// The f.bytes bytes of a binary or text field's image, byte and bit order undone: a binary
// field's value, or a text field's encoded text followed by its zero padding.
void field_bytes(const Field& f, const std::uint8_t* record, std::uint8_t* out) noexcept;
// The length of the text in a text field's image: trailing zero code units dropped (units of 1,
// 2 or 4 bytes by the form).
std::size_t text_length(const Field& f, const std::uint8_t* image) noexcept;

// Whether n bytes fit a binary or text field without losing a bit: binary, at most f.bytes bytes
// and, filling them, none of the bits above the field set; text, at most w bits.
bool bytes_fit(const Field& f, const std::uint8_t* data, std::uint64_t n) noexcept;
// Writes a binary field's value or a text field's encoded text (n bytes that fit) into the
// record, bits around the field kept; the inverse of field_bytes.
void put_bytes(const Field& f, std::uint8_t* record, std::uint64_t size, const std::uint8_t* data,
               std::uint64_t n) noexcept;

// ---- decoding one field ------------------------------------------------------------------------

// Numeric decoding of one field of a record into Out (std::uint64_t, std::int64_t, double, or
// any type those convert to). False when the field's bits are no value of its codec (a BCD digit
// above 9); decode_error then words why. Binary and text fields are not numeric.
template <class Out>
inline bool decode_number(const Field& f, const std::uint8_t* record, std::uint64_t avail,
                          Out& out) noexcept;
// The same from the field value (as field_value gives it), for fields of up to 64 bits.
template <class Out>
inline bool decode_value(const Field& f, std::uint64_t v, Out& out) noexcept;

[[gnu::cold]] codec::CodecError decode_error(const Field& f, const std::uint8_t* record,
                                             std::uint64_t avail);

// ---- encoding one field ------------------------------------------------------------------------

// The field value of an integer codec for a value; false when the codec refuses it, and then
// encode_error words why.
bool encode_int(const Field& f, std::int64_t value, std::uint64_t& field) noexcept;
bool encode_uint(const Field& f, std::uint64_t value, std::uint64_t& field) noexcept;
[[gnu::cold]] codec::CodecError encode_int_error(const Field& f, std::int64_t value);
[[gnu::cold]] codec::CodecError encode_uint_error(const Field& f, std::uint64_t value);

// The field value of a floating-point codec (F16 to the legacy floats) for a value, or the
// codec's error. F16 and F32 narrow the value to binary32 first, as pack_parameters does.
codec::Result<u128> encode_float(const Field& f, double value);

// ---- inline definitions ------------------------------------------------------------------------

namespace detail {
// The bytes of an n-byte number (n <= 8) rearranged: byte k of the result (0 = most significant)
// is byte from[k] of v, or the other way round.
inline std::uint64_t permute(const Field& f, std::uint64_t v, bool inverse) noexcept {
    const std::uint32_t n = f.bytes;
    std::uint64_t out = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        const std::uint32_t image = f.permutation[k];
        const std::uint32_t from = inverse ? k : image;
        const std::uint32_t to = inverse ? image : k;
        out |= (v >> (8 * (n - 1 - from)) & 0xFF) << (8 * (n - 1 - to));
    }
    return out;
}
}  // namespace detail

inline std::uint64_t unorder(const Field& f, std::uint64_t raw) noexcept {
    const std::uint32_t w = f.bits;
    if (w == 0) return 0;  // a 0-bit field in any byte order holds nothing to reorder
    std::uint64_t v = raw;
    if (f.order == Order::Little) [[unlikely]] {
        // The width read is a multiple of 8, at least 8, when the order is not big.
        v = __builtin_bswap64(v) >> (64 - read_width(f));
    } else if (f.order == Order::Permuted) [[unlikely]] {
        v = detail::permute(f, v, true);
    }
    if (f.whole_bytes && w < 64) [[unlikely]] v &= (std::uint64_t{1} << w) - 1;
    // A whole-byte number wider than 64 bits reverses its 64-bit value as a whole.
    if (f.reverse && w != 0) [[unlikely]] v = bits::reverse64(v) >> (w >= 64 ? 0 : 64 - w);
    return v;
}

inline std::uint64_t order(const Field& f, std::uint64_t value) noexcept {
    const std::uint32_t w = f.bits;
    if (w == 0) return 0;
    std::uint64_t v = w >= 64 ? value : value & ((std::uint64_t{1} << w) - 1);
    if (f.reverse) [[unlikely]] v = bits::reverse64(v) >> (64 - w);
    if (f.order == Order::Little) [[unlikely]] {
        // The image's f.bytes bytes reversed; of a width that is no multiple of 8 (the packet
        // functions' fields), the written bits are the last w of them.
        v = __builtin_bswap64(v) >> (64 - 8 * f.bytes);
    } else if (f.order == Order::Permuted) [[unlikely]] {
        v = detail::permute(f, v, false);
    }
    return v;
}

template <class Out>
inline bool decode_number(const Field& f, const std::uint8_t* record, std::uint64_t avail,
                          Out& out) noexcept {
    switch (f.codec) {
        case Codec::F128:
            // Rounded to nearest, so that every binary64 value packed comes back.
            out = static_cast<Out>(
                codec::decode_ieee754_f128_rounded(field_value128(f, record, avail)));
            return true;
        default:
            if (f.bits > 64 && codec::is_legacy_float(f.codec)) {
                out = static_cast<Out>(
                    codec::decode_float(f.codec, field_value128(f, record, avail)));
                return true;
            }
            break;
    }
    return decode_value(f, field_value(f, record, avail), out);
}

template <class Out>
[[gnu::always_inline]] inline bool decode_value(const Field& f, std::uint64_t v, Out& out) noexcept {
    switch (f.codec) {
        case Codec::Unsigned: out = static_cast<Out>(v); return true;
        case Codec::TwosComplement:
            out = static_cast<Out>(codec::decode_twos_complement(v, f.bits));
            return true;
        case Codec::OnesComplement:
            out = static_cast<Out>(codec::decode_ones_complement(v, f.bits));
            return true;
        case Codec::SignMagnitude:
            out = static_cast<Out>(codec::decode_sign_magnitude(v, f.bits));
            return true;
        case Codec::F16: out = static_cast<Out>(codec::decode_ieee754_f16(v)); return true;
        case Codec::F32: out = static_cast<Out>(codec::decode_ieee754_f32(v)); return true;
        case Codec::F64: out = static_cast<Out>(codec::decode_ieee754_f64(v)); return true;
        case Codec::PackedBcd:
        case Codec::PackedBcdSigned:
        case Codec::Bcd:
        case Codec::BcdSigned: {
            const bool is_signed = f.codec == Codec::PackedBcdSigned || f.codec == Codec::BcdSigned;
            codec::Result<std::int64_t> decoded =
                f.codec == Codec::PackedBcd || f.codec == Codec::PackedBcdSigned
                    ? codec::decode_packed_bcd(v, f.bits, is_signed)
                    : codec::decode_unpacked_bcd(v, f.bits, is_signed);
            if (!decoded.ok()) [[unlikely]] return false;
            out = static_cast<Out>(decoded.value());
            return true;
        }
        default:
            if (codec::is_legacy_float(f.codec)) {
                out = static_cast<Out>(codec::decode_float(f.codec, v));
                return true;
            }
            return false;
    }
}

}  // namespace bitloom::bits
