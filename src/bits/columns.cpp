// The column loops of columns.hpp.
//
// Each field's loop over a block is a template on the column's element type and on how the
// field value is read: the common plain field (big-endian, bits in order, inside one 8-byte
// word) with one load and two shifts, any other through field_value. Integer and IEEE 754
// codecs convert inline and cannot fail; BCD, binary128 and the legacy floats go through
// decode_number and may stop the loop. Text is handed to a TextStore in UTF-8, re-encoded
// when the field's form is not UTF-8 already.

#include "bits/columns.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "codec/bcd.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/legacy_float.hpp"
#include "codec/text/forms.hpp"
#include "codec/text/unicode.hpp"

namespace bitloom::bits {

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
        case Codec::F128: return Element::F64;
        case Codec::Binary: return Element::Bytes;
        case Codec::Text: return Element::Text;
        default: break;
    }
    return Element::F64;  // the legacy floats, decoded to double by decode_number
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
    {"T", 0},   // Text: kept by a TextStore
};

}  // namespace

const char* element_dtype(Element e) noexcept { return kElements[static_cast<int>(e)].dtype; }

std::uint32_t element_size(Element e) noexcept { return kElements[static_cast<int>(e)].size; }

std::uint64_t row_elements(const Field& f, Element e) noexcept {
    return e == Element::Bytes ? f.bytes : 1;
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

// The loops below are templates on how records are addressed: Records (equally spaced) or
// RecordsAt (at given offsets). Each takes a local copy of it: stores to a column of bytes may
// alias the caller's, and would make the compiler read it again on every record.

// Records from..to-1: out[i] = convert(field value of record i). Cannot fail.
template <class R, class Out, class Reader, class Convert>
void convert_loop(const R& records, std::uint64_t from, std::uint64_t to, Out* out, Reader read,
                  Convert convert) noexcept {
    const R r = records;
    for (std::uint64_t i = from; i < to; ++i) out[i] = convert(read(r.at(i), r.avail(i)));
}

// The records before `to` whose plain field lies in an 8-byte word inside the buffer.
std::uint64_t word_records(const Records& r, const Field& f, std::uint64_t to) noexcept {
    const std::uint64_t need = (f.offset >> 3) + 8;
    if (r.readable < need) return 0;
    if (r.stride == 0) return to;
    return std::min(to, (r.readable - need) / r.stride + 1);
}

// A plain field: one unaligned load, a byte swap and two shifts a record. `Word` is
// std::int64_t to have the shift right sign-extend the field (two's complement). A record near
// the end of the buffer, whose 8-byte word would reach past it, goes through the general
// reader, which reads no byte past it.
template <class Word, class R, class Out, class Convert>
void plain_loop(const R& records, const Field& f, std::uint64_t from, std::uint64_t to, Out* out,
                Convert convert) noexcept {
    const unsigned left = f.offset & 7;
    const unsigned right = 64 - f.bits;
    const std::uint64_t skip = f.offset >> 3;
    const auto load = [left, right, skip, &convert](const std::uint8_t* p) {
        return convert(static_cast<Word>(load_be64(p + skip) << left) >> right);
    };
    const auto slow = [&](std::uint64_t v) {
        if constexpr (std::is_signed_v<Word>) {
            return convert(codec::decode_twos_complement(v, f.bits));
        } else {
            return convert(v);
        }
    };
    if constexpr (std::is_same_v<R, Records>) {
        // Equally spaced: the records whose word lies in the buffer are the first ones.
        const std::uint64_t fast = std::max(from, word_records(records, f, to));
        const std::uint64_t stride = records.stride;  // a local: stores to the column may alias
        const std::uint8_t* p = records.first + from * stride;
        for (std::uint64_t i = from; i < fast; ++i, p += stride) out[i] = load(p);
        convert_loop(records, std::min(fast, to), to, out, GeneralReader{&f}, slow);
    } else {
        const R r = records;
        const std::uint64_t* at = r.offsets + (from - r.first_row);
        const std::uint64_t count = to - from;
        Out* row = out + from;
        if (r.record_bytes >= 8) {
            // Each record lies whole in the buffer: the 8-byte word read is moved back, where
            // the field is in the record's last 8 bytes, to end at the record's end, so every
            // record takes the one load with no test.
            const std::uint64_t word = std::min(skip, r.record_bytes - 8);
            const unsigned shift = left + static_cast<unsigned>(8 * (skip - word));
            for (std::uint64_t k = 0; k < count; ++k) {
                row[k] = convert(static_cast<Word>(load_be64(r.base + at[k] + word) << shift) >> right);
            }
        } else {
            const std::uint64_t need = skip + 8;
            for (std::uint64_t k = 0; k < count; ++k) {
                const std::uint8_t* p = r.base + at[k];
                const std::uint64_t avail = r.size - at[k];
                row[k] = avail >= need ? load(p) : slow(field_value(f, p, avail));
            }
        }
    }
}

template <class Out>
constexpr auto cast_to = [](auto v) { return static_cast<Out>(v); };

// A legacy float field of up to 64 bits: the format's own decoder inlined into the loop.
template <codec::Format F, class R, class Out>
void legacy_loop(const R& r, const Field& f, std::uint64_t from, std::uint64_t to,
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
template <class R, class Out>
bool fill_legacy(const R& r, const Field& f, std::uint64_t from, std::uint64_t to,
                 Out* out) noexcept {
    using enum codec::Format;
    switch (f.codec) {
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
        default: return false;  // Ieee754_1985F80, and the formats that are no legacy float
    }
}

// The nibbles of a packed BCD field that hold its digits (bits above the last whole nibble
// are ignored), at most 16.
std::uint64_t bcd_digits(const Field& f) noexcept {
    const std::uint32_t nibbles = f.bits / 4;
    return nibbles >= 16 ? ~std::uint64_t{0} : (std::uint64_t{1} << (4 * nibbles)) - 1;
}

// An unsigned packed BCD field of up to 64 bits, decoded as decode_packed_bcd decodes it.
template <class R, class Out>
std::uint64_t packed_bcd_loop(const R& r, const Field& f, std::uint64_t from,
                              std::uint64_t to, Out* out) noexcept {
    const std::uint64_t digits = bcd_digits(f);
    // The values go to the column first and the check is folded over the block: a bad digit
    // is rare, and the record that has one is found again below.
    std::uint64_t bad = 0;
    plain_loop<std::uint64_t>(r, f, from, to, out, [&](std::uint64_t v) {
        bad |= codec::packed_bcd_bad(v, digits);
        return static_cast<Out>(codec::packed_bcd_value(v & digits));
    });
    if (bad == 0) [[likely]] return to;
    for (std::uint64_t i = from; i < to; ++i) {
        if (codec::packed_bcd_bad(field_value(f, r.at(i), r.avail(i)), digits)) return i;
    }
    return to;
}

// The first record from..to-1 whose field does not decode, or `to`.
template <class R, class Out>
std::uint64_t fill_numbers(const R& r, const Field& f, std::uint64_t from,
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
        case Codec::PackedBcd:
            if (plain) return packed_bcd_loop(r, f, from, to, out);
            break;
        default:
            if (codec::is_legacy_float(f.codec) && fill_legacy(r, f, from, to, out)) return to;
            break;
    }
    for (std::uint64_t i = from; i < to; ++i) {
        if (!decode_number(f, r.at(i), r.avail(i), out[i])) [[unlikely]] return i;
    }
    return to;
}

// Whether a binary or text field's image is the record's bytes as they stand: whole bytes from a
// byte boundary, in order (text fields ignore reverse_bits).
bool bytes_in_place(const Field& f) noexcept {
    return f.offset % 8 == 0 && f.bits % 8 == 0 && f.order == Order::Big &&
           (f.codec == Codec::Text || !f.reverse);
}

template <class R>
std::uint64_t fill_bytes(const R& records, const Field& f, std::uint64_t from, std::uint64_t to,
                         std::uint8_t* out) noexcept {
    const R r = records;
    const bool in_place = bytes_in_place(f);
    for (std::uint64_t i = from; i < to; ++i) {
        const std::uint8_t* record = r.at(i);
        if (in_place) {
            std::memcpy(out + i * f.bytes, record + f.offset / 8, f.bytes);
        } else {
            field_bytes(f, record, out + i * f.bytes);
        }
    }
    return to;
}

// Scratch space of the text loops: a text field's image, its text in UTF-8 and its code points
// when it is re-encoded. On the stack when the fields are small.
class TextScratch {
public:
    // `image_bytes`: the largest image of the text fields. Its UTF-8 takes at most three bytes
    // a byte (windows-1252 maps bytes to code points of up to three UTF-8 bytes; the other
    // forms need fewer), its code points four bytes each.
    explicit TextScratch(std::uint64_t image_bytes) {
        const std::uint64_t at = (image_bytes + 3) / 4 * 4;  // code points are 4-aligned
        const std::uint64_t need = 8 * at;
        if (need > sizeof small_) {
            large_.resize(need);
            image_ = large_.data();
        }
        utf8_ = image_ + at;
        points_ = image_ + 4 * at;
    }
    [[nodiscard]] std::uint8_t* image() const noexcept { return image_; }
    [[nodiscard]] std::uint8_t* utf8() const noexcept { return utf8_; }
    [[nodiscard]] std::uint8_t* points() const noexcept { return points_; }

private:
    alignas(4) std::uint8_t small_[1024];
    std::vector<std::uint8_t> large_;
    std::uint8_t* image_ = small_;
    std::uint8_t* utf8_ = nullptr;
    std::uint8_t* points_ = nullptr;
};

bool is_ascii(const std::uint8_t* data, std::size_t size) noexcept {
    std::uint8_t any = 0;
    for (std::size_t k = 0; k < size; ++k) any |= data[k];
    return any < 0x80;
}

// The UTF-8 form of a decoded text: its own bytes when they are UTF-8 already, else written to
// `scratch`.
codec::ByteView utf8_of(const codec::DecodedText& text, const TextScratch& scratch) noexcept {
    using codec::CodeForm;
    const bool single_byte = text.form == CodeForm::Latin1 || text.form == CodeForm::Windows1252;
    if (text.form == CodeForm::Utf8 || (single_byte && text.max_char <= 0x7F)) return text.bytes;
    codec::write_code_points(text, scratch.points(), 4);
    const codec::EncodedText encoded = codec::encode_utf8({scratch.points(), text.length, 4, false});
    codec::write_bytes(encoded, scratch.utf8());
    return {scratch.utf8(), encoded.size};
}

// Each record's text, padding dropped, handed to the store in UTF-8.
template <class R>
std::uint64_t fill_text(const R& r, const Field& f, std::uint64_t from, std::uint64_t to,
                        TextStore& out, const TextScratch& scratch) {
    const bool in_place = bytes_in_place(f);
    const bool ascii_is_utf8 = codec::ascii_is_own(f.form);
    for (std::uint64_t i = from; i < to; ++i) {
        const std::uint8_t* record = r.at(i);
        const std::uint8_t* image = record + f.offset / 8;
        if (!in_place) {
            field_bytes(f, record, scratch.image());
            image = scratch.image();
        }
        codec::ByteView utf8{image, text_length(f, image)};
        if (!ascii_is_utf8 || !is_ascii(utf8.data, utf8.size)) {
            codec::Result<codec::DecodedText> text = codec::decode_form(f.form, utf8);
            if (!text.ok()) [[unlikely]] return i;
            utf8 = utf8_of(text.value(), scratch);
        }
        if (!out.store(i, utf8.data, utf8.size)) [[unlikely]] throw std::bad_alloc();
    }
    return to;
}

template <class R>
std::uint64_t fill_column(const R& r, const Column& c, std::uint64_t from,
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
        case Element::Text: return fill_text(r, f, from, to, *c.text, scratch);
    }
    return to;
}

// Runs `fill(column, from, to)` (the first failing record of the range, or `to`) block by block,
// field by field within a block. A field that fails narrows the range the later fields visit,
// so the stop found is the first failing record and its first failing field.
template <class Fill>
Stop by_blocks(std::uint64_t count, std::uint64_t stride, std::size_t columns, Fill fill) {
    if (columns == 0) return {count, 0};  // no block to walk: records of 0 bytes come in any number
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
            store_be64(record + index, (load_be64(record + index) & ~mask) | ((field << shift) & mask));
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
// The common codecs are checked inline, the others through encode_int.
template <class In>
[[gnu::flatten]] std::uint64_t put_integers(const Field f, const Writer write, std::uint64_t from,
                                            std::uint64_t to, const In* in) {
    std::uint64_t field;
    switch (f.codec) {
        case Codec::Unsigned:
            for (std::uint64_t i = from; i < to; ++i) {
                if constexpr (std::is_signed_v<In>) {
                    if (in[i] < 0) [[unlikely]] return i;
                }
                if (static_cast<std::uint64_t>(in[i]) > f.umax) [[unlikely]] return i;
                write(f, i, static_cast<std::uint64_t>(in[i]));
            }
            return to;
        case Codec::TwosComplement: {
            const std::uint64_t mask = f.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f.bits) - 1;
            for (std::uint64_t i = from; i < to; ++i) {
                if constexpr (std::is_same_v<In, std::uint64_t>) {
                    if (in[i] > static_cast<std::uint64_t>(INT64_MAX)) [[unlikely]] return i;
                }
                const auto v = static_cast<std::int64_t>(in[i]);
                if (v < f.imin || v > f.imax) [[unlikely]] return i;
                write(f, i, static_cast<std::uint64_t>(v) & mask);
            }
            return to;
        }
        case Codec::PackedBcd:
            // Values of at most its digits; any other (too many digits, negative) is for
            // encode_int to refuse.
            for (std::uint64_t i = from; i < to; ++i) {
                if constexpr (std::is_signed_v<In>) {
                    if (in[i] < 0) [[unlikely]] return i;
                }
                const auto v = static_cast<std::uint64_t>(in[i]);
                if (v <= f.umax) [[likely]] {
                    write(f, i, codec::packed_bcd_field(v));
                } else if (!encode_uint(f, v, field)) {
                    return i;
                } else {
                    write(f, i, field);
                }
            }
            return to;
        default: break;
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

// Each record's text from the store, encoded in the field's form as Layout.pack encodes a str,
// and refused where Layout.pack refuses it: a text that does not fit the field, or holds a
// character the form cannot encode, or a missing value.
std::uint64_t put_texts(const Field& f, std::uint8_t* out, std::uint64_t stride,
                        std::uint64_t total, std::uint64_t from, std::uint64_t to, TextStore& in,
                        const TextScratch& scratch) {
    const bool ascii_own = codec::ascii_is_own(f.form);
    for (std::uint64_t i = from; i < to; ++i) {
        const std::uint8_t* data;
        std::size_t size;
        if (!in.load(i, data, size)) [[unlikely]] return i;
        if (f.form != codec::TextForm::Utf8 && !(ascii_own && is_ascii(data, size))) {
            // Every other form takes at least one byte a code point, and UTF-8 at most four:
            // a text of more bytes than that does not fit, nor one of more code points.
            if (size > 4 * std::uint64_t{f.bytes}) return i;
            codec::Result<codec::DecodedText> decoded = codec::decode_utf8({data, size});
            if (!decoded.ok() || decoded.value().length > f.bytes) return i;
            codec::write_code_points(decoded.value(), scratch.points(), 4);
            codec::Result<codec::EncodedText> encoded = codec::encode_form(
                f.form, {scratch.points(), decoded.value().length, 4, false});
            if (!encoded.ok() || encoded.value().size > f.bytes) return i;
            codec::write_bytes(encoded.value(), scratch.image());
            data = scratch.image();
            size = encoded.value().size;
        }
        if (!bytes_fit(f, data, size)) return i;
        put_bytes(f, out + i * stride, total - i * stride, data, size);
    }
    return to;
}

std::uint64_t put_column(std::uint8_t* out, std::uint64_t stride, std::uint64_t total,
                         std::uint64_t from, std::uint64_t to, const Column& c,
                         const TextScratch& scratch) {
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
        case Element::Text: return put_texts(f, out, stride, total, from, to, *c.text, scratch);
    }
    return to;
}

}  // namespace

namespace {

std::uint64_t largest_text(std::span<const Column> columns) noexcept {
    std::uint64_t image_bytes = 0;
    for (const Column& c : columns) {
        if (c.element == Element::Text) image_bytes = std::max<std::uint64_t>(image_bytes, c.field->bytes);
    }
    return image_bytes;
}

template <class R>
Stop unpack_records(const R& records, std::span<const Column> columns) {
    const TextScratch scratch(largest_text(columns));
    return by_blocks(records.count, records.span(), columns.size(),
                     [&](std::size_t j, std::uint64_t from, std::uint64_t to) {
                         return fill_column(records, columns[j], from, to, scratch);
                     });
}

}  // namespace

Stop unpack_columns(const Records& records, std::span<const Column> columns) {
    return unpack_records(records, columns);
}

Stop unpack_columns(const RecordsAt& records, std::span<const Column> columns) {
    return unpack_records(records, columns);
}

Stop unpack_rows(const RecordsAt& records, std::span<const Column> columns) {
    const TextScratch scratch(largest_text(columns));
    const std::uint64_t from = records.first_row;
    Stop stop{from + records.count, 0};
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const std::uint64_t failed = fill_column(records, columns[j], from, stop.record, scratch);
        if (failed < stop.record) stop = {failed, j};
    }
    return stop;
}

Stop pack_columns(std::uint8_t* out, std::uint64_t stride, std::uint64_t count,
                  std::span<const Column> columns) {
    const std::uint64_t total = stride * count;
    const TextScratch scratch(largest_text(columns));
    return by_blocks(count, stride, columns.size(), [&](std::size_t j, std::uint64_t from, std::uint64_t to) {
        return put_column(out, stride, total, from, to, columns[j], scratch);
    });
}

}  // namespace bitloom::bits
