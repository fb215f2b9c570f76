// The column loops of columns.hpp.
//
// Each field's loop over a block is a template on the column's element type and on how the
// field value is read: the common plain field (big-endian, bits in order, at most 64 bits) with
// the inline bit reader, any other through field_value. Integer and IEEE 754 codecs convert
// inline and cannot fail; BCD, binary128 and the legacy floats go through decode_number and
// may stop the loop.

#include "layout/columns.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "codec/integer.hpp"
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
    {"U", 4},   // Text
};

}  // namespace

const char* element_dtype(Element e) noexcept { return kElements[static_cast<int>(e)].dtype; }

std::uint32_t element_size(Element e) noexcept { return kElements[static_cast<int>(e)].size; }

std::uint64_t text_units(const Field& f) noexcept {
    using codec::TextForm;
    std::uint64_t units;
    switch (f.form) {
        case TextForm::Utf16:
        case TextForm::Utf16Le:
        case TextForm::Utf16Be: units = f.bytes / 2; break;
        case TextForm::Utf32:
        case TextForm::Utf32Le:
        case TextForm::Utf32Be: units = f.bytes / 4; break;
        default: units = f.bytes; break;  // at most one code point per byte
    }
    return std::max<std::uint64_t>(units, 1);  // NumPy has no text type of width 0
}

std::uint64_t row_elements(const Field& f, Element e) noexcept {
    switch (e) {
        case Element::Bytes: return f.bytes;
        case Element::Text: return text_units(f);
        default: return 1;
    }
}

namespace {

// ---- reading field values ------------------------------------------------------------------

// A big-endian field of at most 64 bits, bits in order: its value is its bits.
struct PlainReader {
    std::uint64_t offset;
    std::uint32_t bits;
    std::uint64_t operator()(const std::uint8_t* record, std::uint64_t avail) const noexcept {
        return read_bits(record, avail, offset, bits);
    }
};

struct GeneralReader {
    const Field* field;
    std::uint64_t operator()(const std::uint8_t* record, std::uint64_t avail) const noexcept {
        return field_value(*field, record, avail);
    }
};

bool is_plain(const Field& f) noexcept {
    return f.order == Order::Big && !f.reverse && f.bits <= 64;
}

// Records from..to-1 of the column: out[i] = convert(field value of record i). Cannot fail.
template <class Out, class Reader, class Convert>
std::uint64_t convert_loop(const Records& r, std::uint64_t from, std::uint64_t to, Out* out,
                           Reader read, Convert convert) noexcept {
    const std::uint8_t* record = r.first + from * r.stride;
    std::uint64_t avail = r.readable - from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride, avail -= r.stride) {
        out[i] = convert(read(record, avail));
    }
    return to;
}

template <class Out, class Convert>
std::uint64_t convert_field(const Records& r, const Field& f, std::uint64_t from,
                            std::uint64_t to, Out* out, Convert convert) noexcept {
    if (is_plain(f)) return convert_loop(r, from, to, out, PlainReader{f.offset, f.bits}, convert);
    return convert_loop(r, from, to, out, GeneralReader{&f}, convert);
}

// The first record from..to-1 whose field does not decode, or `to`.
template <class Out>
std::uint64_t fill_numbers(const Records& r, const Field& f, std::uint64_t from,
                           std::uint64_t to, Out* out) noexcept {
    const std::uint32_t w = f.bits;
    switch (f.codec) {
        case Codec::Unsigned:
        case Codec::F16:  // the field value is the bit pattern the column stores
        case Codec::F32:
        case Codec::F64:
            return convert_field(r, f, from, to, out,
                                 [](std::uint64_t v) { return static_cast<Out>(v); });
        case Codec::TwosComplement:
            return convert_field(r, f, from, to, out, [w](std::uint64_t v) {
                return static_cast<Out>(codec::decode_twos_complement(v, w));
            });
        case Codec::OnesComplement:
            return convert_field(r, f, from, to, out, [w](std::uint64_t v) {
                return static_cast<Out>(codec::decode_ones_complement(v, w));
            });
        case Codec::SignMagnitude:
            return convert_field(r, f, from, to, out, [w](std::uint64_t v) {
                return static_cast<Out>(codec::decode_sign_magnitude(v, w));
            });
        default: break;
    }
    const std::uint8_t* record = r.first + from * r.stride;
    std::uint64_t avail = r.readable - from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride, avail -= r.stride) {
        if (!decode_number(f, record, avail, out[i])) [[unlikely]] return i;
    }
    return to;
}

std::uint64_t fill_bytes(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to,
                         std::uint8_t* out) noexcept {
    const std::uint8_t* record = r.first + from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride) {
        field_bytes(f, record, out + i * f.bytes);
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

// Text rows of `units` UCS-4 code points, zero-padded; `image` holds Field::bytes bytes.
std::uint64_t fill_text(const Records& r, const Field& f, std::uint64_t from, std::uint64_t to,
                        std::uint32_t* out, std::uint8_t* image) {
    const std::uint64_t units = text_units(f);
    const std::uint8_t* record = r.first + from * r.stride;
    for (std::uint64_t i = from; i < to; ++i, record += r.stride) {
        field_bytes(f, record, image);
        const std::size_t size = text_length(f, image);
        codec::Result<codec::DecodedText> text = decode_form(f.form, {image, size});
        if (!text.ok()) [[unlikely]] return i;
        std::uint32_t* row = out + i * units;
        codec::write_code_points(text.value(), row, 4);
        std::fill(row + text.value().length, row + units, 0u);
    }
    return to;
}

std::uint64_t fill_column(const Records& r, const Column& c, std::uint64_t from,
                          std::uint64_t to, std::uint8_t* image) {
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
            return fill_text(r, f, from, to, static_cast<std::uint32_t*>(c.data), image);
    }
    return to;
}

// Runs `fill(column, from, to)` (the first failing record of the range, or `to`) block by block,
// field by field within a block. A field that fails narrows the range the later fields visit,
// so the stop found is the first failing record and its first failing field.
template <class Fill>
Stop by_blocks(std::uint64_t count, std::size_t columns, Fill fill) {
    for (std::uint64_t start = 0; start < count; start += kBlockRecords) {
        const std::uint64_t end = std::min(count, start + kBlockRecords);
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

template <class In, class Encode>
std::uint64_t put_loop(std::uint8_t* out, std::uint64_t stride, std::uint64_t total,
                       std::uint64_t from, std::uint64_t to, const Field& f, const In* in,
                       Encode encode) {
    for (std::uint64_t i = from; i < to; ++i) {
        std::uint64_t field;
        if (!encode(in[i], field)) [[unlikely]] return i;
        put_value(f, out + i * stride, total - i * stride, field);
    }
    return to;
}

std::uint64_t put_column(std::uint8_t* out, std::uint64_t stride, std::uint64_t total,
                         std::uint64_t from, std::uint64_t to, const Column& c) {
    const Field& f = *c.field;
    switch (c.element) {
        case Element::U64:
            return put_loop(out, stride, total, from, to, f, static_cast<const std::uint64_t*>(c.data),
                            [&f](std::uint64_t v, std::uint64_t& field) {
                                return encode_uint(f, v, field);
                            });
        case Element::I64:
            return put_loop(out, stride, total, from, to, f, static_cast<const std::int64_t*>(c.data),
                            [&f](std::int64_t v, std::uint64_t& field) {
                                return encode_int(f, v, field);
                            });
        case Element::F16:  // bit patterns of the field's own format
            return put_loop(out, stride, total, from, to, f, static_cast<const std::uint16_t*>(c.data),
                            [](std::uint16_t v, std::uint64_t& field) { field = v; return true; });
        case Element::F32:
            return put_loop(out, stride, total, from, to, f, static_cast<const std::uint32_t*>(c.data),
                            [](std::uint32_t v, std::uint64_t& field) { field = v; return true; });
        case Element::F64: {
            const auto* in = static_cast<const double*>(c.data);
            for (std::uint64_t i = from; i < to; ++i) {
                codec::Result<u128> field = encode_float(f, in[i]);
                if (!field.ok()) [[unlikely]] return i;
                put_value128(f, out + i * stride, total - i * stride, field.value());
            }
            return to;
        }
        case Element::Bytes: {
            const auto* in = static_cast<const std::uint8_t*>(c.data);
            for (std::uint64_t i = from; i < to; ++i) {
                const std::uint8_t* row = in + i * f.bytes;
                if (!bytes_fit(f, row, f.bytes)) [[unlikely]] return i;
                put_bytes(f, out + i * stride, total - i * stride, row, f.bytes);
            }
            return to;
        }
        default: return to;  // text is written by the caller
    }
}

}  // namespace

Stop unpack_columns(const Records& records, std::span<const Column> columns) {
    // The image of a text field, decoded from here: on the stack when it is small.
    std::uint64_t image_size = 0;
    for (const Column& c : columns) {
        if (c.element == Element::Text) image_size = std::max<std::uint64_t>(image_size, c.field->bytes);
    }
    std::uint8_t small[256];
    std::vector<std::uint8_t> large;
    std::uint8_t* image = small;
    if (image_size > sizeof small) {
        large.resize(image_size);
        image = large.data();
    }
    return by_blocks(records.count, columns.size(),
                     [&](std::size_t j, std::uint64_t from, std::uint64_t to) {
                         return fill_column(records, columns[j], from, to, image);
                     });
}

Stop pack_columns(std::uint8_t* out, std::uint64_t stride, std::uint64_t count,
                  std::span<const Column> columns) {
    const std::uint64_t total = stride * count;
    return by_blocks(count, columns.size(), [&](std::size_t j, std::uint64_t from, std::uint64_t to) {
        return put_column(out, stride, total, from, to, columns[j]);
    });
}

}  // namespace bitloom::layout
