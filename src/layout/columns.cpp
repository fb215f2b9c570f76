// The column loops of columns.hpp.
//
// Each field's loop over a block is a template on the column's element type and on how the
// field value is read: the common plain field (big-endian, bits in order, inside one 8-byte
// word) with one load and two shifts, any other through field_value. Integer and IEEE 754
// codecs convert inline and cannot fail; BCD, binary128 and the legacy floats go through
// decode_number and may stop the loop. Text is re-encoded to UTF-8 rows, which NumPy turns
// into StringDType.

#include "layout/columns.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/legacy_float.hpp"
#include "codec/single_byte.hpp"
#include "codec/unicode.hpp"

namespace bitloom::layout {

Element column_element(const Field& f) noexcept {
    const auto sized = [&f](Element e8, Element e16, Element e32, Element e64) {
        return f.bits <= 8 ? e8 : f.bits <= 16 ? e16 : f.bits <= 32 ? e32 : e64;
    };
    switch (f.codec) {
        case Codec::Unsigned: return sized(Element::U8, Element::U16, Element::U32, Element::U64);
        case Codec::TwosComplement:
        case Codec::OnesComplement:
        case Codec::SignMagnitude:
            return sized(Element::I8, Element::I16, Element::I32, Element::I64);
        case Codec::PackedBcd:
        case Codec::Bcd: return Element::U64;
        case Codec::PackedBcdSigned:
        case Codec::BcdSigned: return Element::I64;
        case Codec::F16: return Element::F16;
        case Codec::F32: return Element::F32;
        case Codec::F64:
        case Codec::F128:
        case Codec::LegacyFloat: return Element::F64;  // decoded to double by decode_number
        case Codec::Binary: return Element::Bytes;
        case Codec::Text: return Element::Text;
    }
    return Element::U64;
}

namespace {

struct ElementInfo {
    const char* dtype;
    std::uint32_t size;
};

// Indexed by Element.
constexpr ElementInfo kElements[] = {
    {"u1", 1}, {"u2", 2}, {"u4", 4}, {"u8", 8},
    {"i1", 1}, {"i2", 2}, {"i4", 4}, {"i8", 8},
    {"f2", 2}, {"f4", 4}, {"f8", 8},
    {"u1", 1},  // Bytes
    {"S", 1},   // Text: UTF-8 bytes, zero-padded
};

}  // namespace

const char* element_dtype(Element e) noexcept { return kElements[static_cast<int>(e)].dtype; }

std::uint32_t element_size(Element e) noexcept { return kElements[static_cast<int>(e)].size; }

std::uint64_t text_row_bytes(const Field& f) noexcept {
    using codec::TextForm;
    std::uint64_t bytes;
    switch (f.form) {
        case TextForm::Utf8:
        case TextForm::UsAscii: bytes = f.bytes; break;
        case TextForm::Iso8859_1: bytes = 2 * f.bytes; break;    // U+0080..U+00FF: 2 bytes
        case TextForm::Windows1252: bytes = 3 * f.bytes; break;  // up to U+2122: 3 bytes
        case TextForm::Utf16:
        case TextForm::Utf16Le:
        case TextForm::Utf16Be: bytes = f.bytes / 2 * 3; break;  // a pair (4 bytes) makes 4
        default: bytes = f.bytes / 4 * 4; break;                 // UTF-32: at most 4 a unit
    }
    return std::max<std::uint64_t>(bytes, 1);  // NumPy has no bytes type of width 0
}

std::uint64_t row_elements(const Field& f, Element e) noexcept {
    switch (e) {
        case Element::Bytes: return f.bytes;
        case Element::Text: return text_row_bytes(f);
        default: return 1;
    }
}

namespace {

// ---- reading field values ------------------------------------------------------------------

// A big-endian field of 1 to 64 bits, bits in order, within one 8-byte word of the record: its
// value is its bits.
bool is_plain(const Field& f) noexcept {
    return f.order == Order::Big && !f.reverse && f.bits > 0 && (f.offset & 7) + f.bits <= 64;
}

struct GeneralReader {
    const Field* field;
    std::uint64_t operator()(const std::uint8_t* record, std::uint64_t avail) const noexcept {
        return field_value(*field, record, avail);
    }
};

// Records from..to-1: out[i] = convert(field value of record i). Cannot fail.
template <class Out, class Reader, class Convert>
void convert_loop(const Records& r, std::uint64_t from, std::uint64_t to, Out* out, Reader read,
                  Convert convert) noexcept {
    const std::uint8_t* record = r.first + from * r.stride;
    std::uint64_t avail = r.readable - from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride, avail -= r.stride) {
        out[i] = convert(read(record, avail));
    }
}

// The records before `to` whose plain field lies in an 8-byte word inside the buffer.
std::uint64_t word_records(const Records& r, const Field& f, std::uint64_t to) noexcept {
    const std::uint64_t need = (f.offset >> 3) + 8;
    if (r.readable < need) return 0;
    if (r.stride == 0) return to;
    return std::min(to, (r.readable - need) / r.stride + 1);
}

// A plain field: one unaligned load, a byte swap and two shifts a record. `Word` is
// std::int64_t to have the shift right sign-extend the field (two's complement).
template <class Word, class Out, class Convert>
void plain_loop(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to, Out* out,
                Convert convert) noexcept {
    const std::uint64_t fast = std::max(from, word_records(r, f, to));
    const unsigned left = f.offset & 7;
    const unsigned right = 64 - f.bits;
    const std::uint64_t stride = r.stride;  // a local: stores to the column may alias r
    const std::uint8_t* p = r.first + from * stride + (f.offset >> 3);
    for (std::uint64_t i = from; i < fast; ++i, p += stride) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        out[i] = convert(static_cast<Word>(__builtin_bswap64(word) << left) >> right);
    }
    // The last records, near the end of the buffer: the general reader reads no byte past it.
    convert_loop(r, std::min(fast, to), to, out, GeneralReader{&f},
                 [&](std::uint64_t v) {
                     if constexpr (std::is_signed_v<Word>) {
                         return convert(codec::decode_twos_complement(v, f.bits));
                     } else {
                         return convert(v);
                     }
                 });
}

template <class Out>
constexpr auto cast_to = [](auto v) { return static_cast<Out>(v); };

// A legacy float field of up to 64 bits: the format's own decoder inlined into the loop.
template <codec::ReservedFormat F, class Out>
void legacy_loop(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to,
                 Out* out) noexcept {
    constexpr auto convert = [](std::uint64_t v) {
        return static_cast<Out>(codec::decode_legacy<F>(static_cast<codec::LegacyPattern<F>>(v)));
    };
    if (is_plain(f)) {
        plain_loop<std::uint64_t>(r, f, from, to, out, convert);
    } else {
        convert_loop(r, from, to, out, GeneralReader{&f}, convert);
    }
}

// False for the formats wider than 64 bits, which go through decode_number.
template <class Out>
bool fill_legacy(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to,
                 Out* out) noexcept {
    using enum codec::ReservedFormat;
    switch (f.format) {
        case TiF32: legacy_loop<TiF32>(r, f, from, to, out); return true;
        case TiF40: legacy_loop<TiF40>(r, f, from, to, out); return true;
        case DecF32: legacy_loop<DecF32>(r, f, from, to, out); return true;
        case DecF64: legacy_loop<DecF64>(r, f, from, to, out); return true;
        case IbmF32: legacy_loop<IbmF32>(r, f, from, to, out); return true;
        case IbmF64: legacy_loop<IbmF64>(r, f, from, to, out); return true;
        case Ieee754_1985F32: legacy_loop<Ieee754_1985F32>(r, f, from, to, out); return true;
        case Ieee754_1985F64: legacy_loop<Ieee754_1985F64>(r, f, from, to, out); return true;
        case MilStd1750aF32: legacy_loop<MilStd1750aF32>(r, f, from, to, out); return true;
        case MilStd1750aF48: legacy_loop<MilStd1750aF48>(r, f, from, to, out); return true;
        case Ieee754_1985F80: return false;
    }
    return false;
}

// The first record from..to-1 whose field does not decode, or `to`.
template <class Out>
std::uint64_t fill_numbers(const Records& r, const Field& f, std::uint64_t from,
                           std::uint64_t to, Out* out) noexcept {
    const std::uint32_t w = f.bits;
    const bool plain = is_plain(f);
    switch (f.codec) {
        case Codec::Unsigned:
        case Codec::F16:  // the field value is the bit pattern the column stores
        case Codec::F32:
        case Codec::F64:
            if (plain) {
                plain_loop<std::uint64_t>(r, f, from, to, out, cast_to<Out>);
            } else {
                convert_loop(r, from, to, out, GeneralReader{&f}, cast_to<Out>);
            }
            return to;
        case Codec::TwosComplement:
            if (plain) {
                plain_loop<std::int64_t>(r, f, from, to, out, cast_to<Out>);
            } else {
                convert_loop(r, from, to, out, GeneralReader{&f}, [w](std::uint64_t v) {
                    return static_cast<Out>(codec::decode_twos_complement(v, w));
                });
            }
            return to;
        case Codec::OnesComplement:
            convert_loop(r, from, to, out, GeneralReader{&f}, [w](std::uint64_t v) {
                return static_cast<Out>(codec::decode_ones_complement(v, w));
            });
            return to;
        case Codec::SignMagnitude:
            convert_loop(r, from, to, out, GeneralReader{&f}, [w](std::uint64_t v) {
                return static_cast<Out>(codec::decode_sign_magnitude(v, w));
            });
            return to;
        case Codec::LegacyFloat:
            if (fill_legacy(r, f, from, to, out)) return to;
            break;
        default: break;
    }
    const std::uint8_t* record = r.first + from * r.stride;
    std::uint64_t avail = r.readable - from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride, avail -= r.stride) {
        if (!decode_number(f, record, avail, out[i])) [[unlikely]] return i;
    }
    return to;
}

// Whether a binary or text field's image is the record's bytes as they stand: whole bytes from a
// byte boundary, in order (text fields ignore reverse_bits).
bool bytes_in_place(const Field& f) noexcept {
    return f.offset % 8 == 0 && f.bits % 8 == 0 && f.order == Order::Big &&
           (f.codec == Codec::Text || !f.reverse);
}

std::uint64_t fill_bytes(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to,
                         std::uint8_t* out) noexcept {
    const std::uint8_t* record = r.first + from * r.stride;
    const bool in_place = bytes_in_place(f);
    for (std::uint64_t i = from; i < to; ++i, record += r.stride) {
        if (in_place) {
            std::memcpy(out + i * f.bytes, record + f.offset / 8, f.bytes);
        } else {
            field_bytes(f, record, out + i * f.bytes);
        }
    }
    return to;
}

// Validates and measures the text of a text field's image (padding already dropped).
codec::Result<codec::DecodedText> decode_form(codec::TextForm form, codec::ByteView bytes) {
    using codec::TextForm;
    switch (form) {
        case TextForm::Utf8: return codec::decode_utf8(bytes);
        case TextForm::Utf16: return codec::decode_utf16(bytes);
        case TextForm::Utf16Le: return codec::decode_utf16_with_endianness(bytes, true);
        case TextForm::Utf16Be: return codec::decode_utf16_with_endianness(bytes, false);
        case TextForm::Utf32: return codec::decode_utf32(bytes);
        case TextForm::Utf32Le: return codec::decode_utf32_with_endianness(bytes, true);
        case TextForm::Utf32Be: return codec::decode_utf32_with_endianness(bytes, false);
        case TextForm::UsAscii: return codec::decode_us_ascii(bytes);
        case TextForm::Iso8859_1: return codec::latin1_text(bytes);
        case TextForm::Windows1252: return codec::decode_windows_1252(bytes);
    }
    return codec::latin1_text(bytes);
}

// Scratch space of the text loop: a text field's image, and its code points when they are
// re-encoded. On the stack when the fields are small.
class TextScratch {
public:
    explicit TextScratch(std::uint64_t image_bytes) {
        const std::uint64_t points_at = (image_bytes + 3) / 4 * 4;  // code points are 4-aligned
        const std::uint64_t need = points_at + 4 * image_bytes;
        if (need > sizeof small_) {
            large_.resize(need);
            image_ = large_.data();
        }
        points_ = image_ + points_at;
    }
    [[nodiscard]] std::uint8_t* image() const noexcept { return image_; }
    [[nodiscard]] std::uint8_t* points() const noexcept { return points_; }

private:
    alignas(4) std::uint8_t small_[640];
    std::vector<std::uint8_t> large_;
    std::uint8_t* image_ = small_;
    std::uint8_t* points_ = nullptr;
};

bool is_ascii(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint8_t any = 0;
    for (std::size_t k = 0; k < size; ++k) any |= data[k];
    return any < 0x80;
}

// The UTF-8 form of a decoded text, written to `row`; returns its length.
std::size_t write_utf8_text(const codec::DecodedText& text, std::uint8_t* row,
                            std::uint8_t* points) noexcept {
    using codec::CodeForm;
    const bool single_byte = text.form == CodeForm::Latin1 || text.form == CodeForm::Windows1252;
    if (text.form == CodeForm::Utf8 || (single_byte && text.max_char <= 0x7F)) {
        std::memcpy(row, text.bytes.data, text.bytes.size);  // already UTF-8
        return text.bytes.size;
    }
    codec::write_code_points(text, points, 4);
    const codec::EncodedText encoded = codec::encode_utf8({points, text.length, 4, false});
    codec::write_bytes(encoded, row);
    return encoded.size;
}

// Text rows of text_row_bytes(f) bytes: the text in UTF-8, zero-padded.
std::uint64_t fill_text(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to,
                        std::uint8_t* out, const TextScratch& scratch) {
    const std::uint64_t width = text_row_bytes(f);
    const bool in_place = bytes_in_place(f);
    const bool ascii_is_utf8 = f.form == codec::TextForm::Utf8 || f.form == codec::TextForm::UsAscii;
    const std::uint8_t* record = r.first + from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride) {
        const std::uint8_t* image = record + f.offset / 8;
        if (!in_place) {
            field_bytes(f, record, scratch.image());
            image = scratch.image();
        }
        const std::size_t size = text_length(f, image);
        std::uint8_t* row = out + i * width;
        std::size_t length = size;
        if (ascii_is_utf8 && is_ascii(image, size)) {
            std::memcpy(row, image, size);  // ASCII is its own UTF-8 and US-ASCII
        } else {
            codec::Result<codec::DecodedText> text = decode_form(f.form, {image, size});
            if (!text.ok()) [[unlikely]] return i;
            length = write_utf8_text(text.value(), row, scratch.points());
        }
        std::memset(row + length, 0, width - length);
    }
    return to;
}

std::uint64_t fill_column(const Records& r, const Column& c, std::uint64_t from,
                          std::uint64_t to, const TextScratch& scratch) {
    const Field& f = *c.field;
    switch (c.element) {
        case Element::U8: return fill_numbers(r, f, from, to, static_cast<std::uint8_t*>(c.data));
        case Element::U16:
        case Element::F16: return fill_numbers(r, f, from, to, static_cast<std::uint16_t*>(c.data));
        case Element::U32:
        case Element::F32: return fill_numbers(r, f, from, to, static_cast<std::uint32_t*>(c.data));
        case Element::U64: return fill_numbers(r, f, from, to, static_cast<std::uint64_t*>(c.data));
        case Element::I8: return fill_numbers(r, f, from, to, static_cast<std::int8_t*>(c.data));
        case Element::I16: return fill_numbers(r, f, from, to, static_cast<std::int16_t*>(c.data));
        case Element::I32: return fill_numbers(r, f, from, to, static_cast<std::int32_t*>(c.data));
        case Element::I64: return fill_numbers(r, f, from, to, static_cast<std::int64_t*>(c.data));
        case Element::F64:
            if (f.codec == Codec::F64) {
                return fill_numbers(r, f, from, to, static_cast<std::uint64_t*>(c.data));
            }
            return fill_numbers(r, f, from, to, static_cast<double*>(c.data));
        case Element::Bytes: return fill_bytes(r, f, from, to, static_cast<std::uint8_t*>(c.data));
        case Element::Text:
            return fill_text(r, f, from, to, static_cast<std::uint8_t*>(c.data), scratch);
    }
    return to;
}

// Runs `fill(column, from, to)` (the first failing record of the range, or `to`) block by block,
// field by field within a block. A field that fails narrows the range the later fields visit,
// so the stop found is the first failing record and its first failing field.
template <class Fill>
Stop by_blocks(std::uint64_t count, std::uint64_t stride, std::size_t columns, Fill fill) {
    const std::uint64_t block = std::max(kMinBlockRecords, kBlockBytes / std::max<std::uint64_t>(stride, 1));
    for (std::uint64_t start = 0; start < count; start += block) {
        const std::uint64_t end = std::min(count, start + block);
        Stop stop{end, 0};
        for (std::size_t j = 0; j < columns; ++j) {
            const std::uint64_t failed = fill(j, start, stop.record);
            if (failed < stop.record) stop = {failed, j};
        }
        if (stop.record < end) return stop;
    }
    return {count, 0};
}

// ---- packing --------------------------------------------------------------------------------

// Writes one field value into record i: a plain field with the inline bit writer (flattened
// into the loops below), any other through put_value.
// The loops below take the field and the writer by value: stores into the packet (bytes) may
// alias anything reached through a pointer, which would reload them after every record.
struct Writer {
    Writer(const Field& f, std::uint8_t* out, std::uint64_t stride, std::uint64_t total) noexcept
        : out(out), stride(stride), total(total), plain(is_plain(f)) {
        if (!plain) return;
        // A plain field merged into one big-endian word, for the records whose word lies inside
        // the packet; the last ones go through the bit writer.
        index = f.offset >> 3;
        shift = 64 - static_cast<unsigned>(f.offset & 7) - f.bits;
        mask = (f.bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f.bits) - 1) << shift;
        words = total < index + 8 ? 0 : stride == 0 ? ~std::uint64_t{0} : (total - index - 8) / stride + 1;
    }
    void operator()(const Field& f, std::uint64_t i, std::uint64_t field) const noexcept {
        std::uint8_t* record = out + i * stride;
        if (plain && i < words) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, record + index, 8);
            word = __builtin_bswap64(word);
            word = (word & ~mask) | ((field << shift) & mask);
            word = __builtin_bswap64(word);
            std::memcpy(record + index, &word, 8);
        } else if (plain) {
            write_bits(record, total - i * stride, f.offset, f.bits, field);
        } else {
            put_value(f, record, total - i * stride, field);
        }
    }
    std::uint8_t* out;
    std::uint64_t stride;
    std::uint64_t total;
    bool plain;
    std::uint64_t index = 0;
    unsigned shift = 0;
    std::uint64_t mask = 0;
    std::uint64_t words = 0;  // records 0..words-1 hold the field's word inside the packet
};

// Integer columns of any NumPy integer type. A value the field's codec refuses, or one outside
// the 64-bit range the codec takes (a negative one for unsigned, one above 2^63 - 1 for the
// signed codecs), stops the loop.
template <class In>
[[gnu::flatten]] std::uint64_t put_integers(const Field f, const Writer write, std::uint64_t from,
                                            std::uint64_t to, const In* in) {
    std::uint64_t field;
    if (f.codec == Codec::Unsigned) {
        for (std::uint64_t i = from; i < to; ++i) {
            if constexpr (std::is_signed_v<In>) {
                if (in[i] < 0) [[unlikely]] return i;
            }
            if (!encode_uint(f, static_cast<std::uint64_t>(in[i]), field)) [[unlikely]] return i;
            write(f, i, field);
        }
        return to;
    }
    for (std::uint64_t i = from; i < to; ++i) {
        if constexpr (std::is_same_v<In, std::uint64_t>) {
            if (in[i] > static_cast<std::uint64_t>(INT64_MAX)) [[unlikely]] return i;
        }
        if (!encode_int(f, static_cast<std::int64_t>(in[i]), field)) [[unlikely]] return i;
        write(f, i, field);
    }
    return to;
}

// Float columns: the field's own format is copied bit for bit (NaN payloads kept); any other
// goes through the value as a double, as Layout.pack takes it.
template <class Bits, Codec Own, class ToDouble>
[[gnu::flatten]] std::uint64_t put_floats(const Field f, const Writer write, std::uint64_t from,
                                          std::uint64_t to, const Bits* in, ToDouble to_double) {
    if (f.codec == Own) {
        for (std::uint64_t i = from; i < to; ++i) write(f, i, in[i]);
        return to;
    }
    for (std::uint64_t i = from; i < to; ++i) {
        codec::Result<u128> field = encode_float(f, to_double(in[i]));
        if (!field.ok()) [[unlikely]] return i;
        put_value128(f, write.out + i * write.stride, write.total - i * write.stride,
                     field.value());
    }
    return to;
}

std::uint64_t put_column(std::uint8_t* out, std::uint64_t stride, std::uint64_t total,
                         std::uint64_t from, std::uint64_t to, const Column& c) {
    const Field& f = *c.field;
    const Writer write(f, out, stride, total);
    switch (c.element) {
        case Element::U8: return put_integers(f, write, from, to, static_cast<const std::uint8_t*>(c.data));
        case Element::U16: return put_integers(f, write, from, to, static_cast<const std::uint16_t*>(c.data));
        case Element::U32: return put_integers(f, write, from, to, static_cast<const std::uint32_t*>(c.data));
        case Element::U64: return put_integers(f, write, from, to, static_cast<const std::uint64_t*>(c.data));
        case Element::I8: return put_integers(f, write, from, to, static_cast<const std::int8_t*>(c.data));
        case Element::I16: return put_integers(f, write, from, to, static_cast<const std::int16_t*>(c.data));
        case Element::I32: return put_integers(f, write, from, to, static_cast<const std::int32_t*>(c.data));
        case Element::I64: return put_integers(f, write, from, to, static_cast<const std::int64_t*>(c.data));
        case Element::F16:
            return put_floats<std::uint16_t, Codec::F16>(
                f, write, from, to, static_cast<const std::uint16_t*>(c.data),
                [](std::uint16_t bits) { return codec::decode_ieee754_f16(bits); });
        case Element::F32:
            return put_floats<std::uint32_t, Codec::F32>(
                f, write, from, to, static_cast<const std::uint32_t*>(c.data),
                [](std::uint32_t bits) { return codec::decode_ieee754_f32(bits); });
        case Element::F64:
            return put_floats<std::uint64_t, Codec::F64>(
                f, write, from, to, static_cast<const std::uint64_t*>(c.data),
                [](std::uint64_t bits) { return codec::decode_ieee754_f64(bits); });
        case Element::Bytes: {
            const auto* in = static_cast<const std::uint8_t*>(c.data);
            for (std::uint64_t i = from; i < to; ++i) {
                const std::uint8_t* row = in + i * f.bytes;
                if (!bytes_fit(f, row, f.bytes)) [[unlikely]] return i;
                put_bytes(f, out + i * stride, total - i * stride, row, f.bytes);
            }
            return to;
        }
        case Element::Text: {
            // ASCII rows of f.bytes + 1 bytes: a text that fills the last byte is too long.
            const auto* in = static_cast<const std::uint8_t*>(c.data);
            const std::uint64_t width = f.bytes + 1;
            for (std::uint64_t i = from; i < to; ++i) {
                const std::uint8_t* row = in + i * width;
                std::uint64_t n = width;
                while (n > 0 && row[n - 1] == 0) --n;
                if (n == width || !bytes_fit(f, row, n)) [[unlikely]] return i;
                put_bytes(f, out + i * stride, total - i * stride, row, n);
            }
            return to;
        }
    }
    return to;
}

}  // namespace

Stop unpack_columns(const Records& records, std::span<const Column> columns) {
    std::uint64_t image_bytes = 0;
    for (const Column& c : columns) {
        if (c.element == Element::Text) image_bytes = std::max<std::uint64_t>(image_bytes, c.field->bytes);
    }
    const TextScratch scratch(image_bytes);
    return by_blocks(records.count, records.stride, columns.size(),
                     [&](std::size_t j, std::uint64_t from, std::uint64_t to) {
                         return fill_column(records, columns[j], from, to, scratch);
                     });
}

Stop pack_columns(std::uint8_t* out, std::uint64_t stride, std::uint64_t count,
                  std::span<const Column> columns) {
    const std::uint64_t total = stride * count;
    return by_blocks(count, stride, columns.size(), [&](std::size_t j, std::uint64_t from, std::uint64_t to) {
        return put_column(out, stride, total, from, to, columns[j]);
    });
}

}  // namespace bitloom::layout
