// The packet builder. Two passes over the recipe: the first reads only each item's `bits` and
// `offset_bits` to size the packet, the second reads every key afresh, encodes the value, builds
// the field image and writes it into the packet at the item's start bit.
//
// Failures inside the builder are pending Python exceptions (conversion failures are raised by
// the argument kinds, codec errors with py::raise where they occur); the entry re-raises the
// pending exception once as ValueError.

#include "packet/pack.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/bcd.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/reserved.hpp"
#include "packet/bitfield.hpp"
#include "packet/pack_encodings.hpp"
#include "python/errors.hpp"
#include "python/names.hpp"
#include "python/recipe.hpp"
#include "python/ref.hpp"
#include "python/text_bridge.hpp"

namespace bitloom::packet {
namespace {

using py::Ref;

// No address space holds more bytes than this; it also keeps every packet bit position within
// 64 bits.
constexpr std::uint64_t kMaxPacketBytes = std::uint64_t{1} << 60;

// Byte sequences of up to this many bytes are converted and reversed on the stack.
constexpr std::size_t kStackBytes = 64;

bool fail(const codec::CodecError& error) {
    py::raise(error);
    return false;
}

// The UTF-8 text of a str that has passed the text conversion (so it has no lone surrogates).
std::string utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return {};
    }
    return std::string(data, static_cast<std::size_t>(size));
}

[[gnu::cold, gnu::noinline]] bool missing_value(PyObject* name) {
    return fail(codec::key_error("Recipe item '" + utf8(name) +
                                 "' missing required field: 'value'"));
}

[[gnu::cold, gnu::noinline]] bool unsupported_encoding(PyObject* encoding) {
    return fail(codec::value_error("Unsupported encoding type: " + utf8(encoding)));
}

[[gnu::cold, gnu::noinline]] bool unsupported_width(const FloatFamilyRow& family,
                                                    std::uint32_t w) {
    return fail(codec::value_error(std::string("Unsupported ") + family.label +
                                   " bit width: " + std::to_string(w) +
                                   " (supported: " + family.supported + ")"));
}

[[gnu::cold, gnu::noinline]] bool too_large(std::uint64_t value, std::uint32_t w) {
    return fail(codec::value_error("Value " + std::to_string(value) + " is too large for " +
                                   std::to_string(w) + " bits"));
}

[[gnu::cold, gnu::noinline]] bool invalid_byte_order(PyObject* byte_order) {
    return fail(codec::value_error("Invalid byte_order '" + utf8(byte_order) +
                                   "': must be 'big' or 'little'"));
}

// The names of the last item, kept for the call: recipes repeat the same str objects, whose
// lower-casing and lookup need not be repeated. The references keep the objects, and so the
// identity comparisons, valid.
struct NameCache {
    Ref encoding;
    const PackEncoding* row = nullptr;
    Ref byte_order;
    bool little = false;
};

// Lower-cases `text` and finds its row of the packing table (nullptr when none).
bool lookup_encoding(PyObject* text, NameCache& cache, const PackEncoding*& out) {
    if (text == cache.encoding.get()) [[likely]] {
        out = cache.row;
        return true;
    }
    char buffer[py::kMaxNameLength];
    std::string_view lowered;
    out = nullptr;
    switch (py::lower_name(text, buffer, lowered)) {
        case py::Lowered::Error: return false;
        case py::Lowered::NoMatch: return true;
        case py::Lowered::Ascii: out = find_pack_encoding(lowered); break;
    }
    if (out != nullptr) {
        cache.encoding = Ref::borrow(text);
        cache.row = out;
    }
    return true;
}

// Whether the byte order is `little` (true) or `big` (false), in any letter case.
bool read_byte_order(PyObject* text, NameCache& cache, bool& little) {
    if (text == cache.byte_order.get()) [[likely]] {
        little = cache.little;
        return true;
    }
    char buffer[py::kMaxNameLength];
    std::string_view lowered;
    const py::Lowered result = py::lower_name(text, buffer, lowered);
    if (result == py::Lowered::Error) return false;
    if (result != py::Lowered::Ascii || (lowered != "big" && lowered != "little")) {
        return invalid_byte_order(text);
    }
    little = lowered == "little";
    cache.byte_order = Ref::borrow(text);
    cache.little = little;
    return true;
}

bool to_status(codec::Status&& status) {
    if (status.ok()) [[likely]] return true;
    return fail(status.error());
}

template <class T>
bool take(codec::Result<T>&& result, T& out) {
    if (!result.ok()) [[unlikely]] return fail(result.error());
    out = result.value();
    return true;
}

// The field value of an integer or decimal encoding: convert the value, run the codec.
bool integer_field(Produce produce, PyObject* value, std::uint32_t w, std::uint64_t& field) {
    if (produce == Produce::Unsigned) {
        if (!py::to_u64(value, field)) return false;
        if (w < 64 && (field >> w) != 0) return too_large(field, w);
        return true;
    }
    std::int64_t number;
    if (!py::to_i64(value, number)) return false;
    switch (produce) {
        case Produce::TwosComplement: return take(codec::encode_twos_complement(number, w), field);
        case Produce::OnesComplement: return take(codec::encode_ones_complement(number, w), field);
        case Produce::SignMagnitude: return take(codec::encode_sign_magnitude(number, w), field);
        case Produce::UnpackedBcd:
            return take(codec::encode_unpacked_bcd(number, w, false), field);
        case Produce::UnpackedBcdSigned:
            return take(codec::encode_unpacked_bcd(number, w, true), field);
        case Produce::PackedBcd: return take(codec::encode_packed_bcd(number, w, false), field);
        case Produce::PackedBcdSigned:
            return take(codec::encode_packed_bcd(number, w, true), field);
        default: break;
    }
    return fail(codec::value_error("bitloom: not an integer encoding"));
}

// The field value of a floating-point family: check the width, convert the value, encode.
bool float_field(FloatFamily which, PyObject* value, std::uint32_t w, std::uint64_t& field) {
    const FloatFamilyRow& family = kFloatFamilies[static_cast<int>(which)];
    const FloatWidth* row = nullptr;
    for (int i = 0; i < family.count; ++i) {
        if (family.widths[i].bits == w) row = &family.widths[i];
    }
    if (row == nullptr) return unsupported_width(family, w);
    float single = 0;
    double twice = 0;
    if (row->single ? !py::to_f32(value, single) : !py::to_f64(value, twice)) return false;
    switch (row->codec) {
        case FloatCodec::F16: field = codec::encode_ieee754_f16(single); return true;
        case FloatCodec::F32: field = codec::encode_ieee754_f32(single); return true;
        case FloatCodec::F64: field = codec::encode_ieee754_f64(twice); return true;
        case FloatCodec::F128: return fail(codec::encode_ieee754_f128());
        case FloatCodec::Reserved: return fail(codec::encode_reserved(row->reserved));
    }
    return false;
}

// A byte sequence other than bytes or bytearray, converted element by element.
class ByteSequence {
public:
    bool convert(PyObject* value) {
        if (PyUnicode_Check(value) || !PySequence_Check(value)) {
            return py::raise_cast_error(value, "bytes");
        }
        // A tuple of the items, so that code run by a conversion cannot change what is read.
        Ref items(PySequence_Tuple(value));
        if (!items) return false;
        const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
        std::uint8_t* out = stack_;
        if (count > static_cast<Py_ssize_t>(kStackBytes)) {
            heap_.resize(static_cast<std::size_t>(count));
            out = heap_.data();
        }
        for (Py_ssize_t i = 0; i < count; ++i) {
            std::int64_t byte;
            if (!py::to_i64(PyTuple_GET_ITEM(items.get(), i), byte)) return false;
            if (byte < 0 || byte > 0xFF) {
                PyErr_SetString(PyExc_OverflowError,
                                "out of range integral type conversion attempted");
                return false;
            }
            out[i] = static_cast<std::uint8_t>(byte);
        }
        data_ = out;
        size_ = static_cast<std::uint64_t>(count);
        return true;
    }
    [[nodiscard]] const std::uint8_t* data() const noexcept { return data_; }
    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

private:
    std::uint8_t stack_[kStackBytes];
    std::vector<std::uint8_t> heap_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// Everything the image of a `binary` or text field may refer to, kept until it is written.
struct ImageStore {
    Image image;
    Ref text;  // the bytes of a text encoding
    ByteSequence sequence;
    std::uint8_t head = 0;
    std::uint8_t scratch[kStackBytes + 1];
    std::vector<std::uint8_t> heap_scratch;
};

bool binary_image(PyObject* value, std::uint32_t w, bool reverse, ImageStore& store) {
    const std::uint8_t* data;
    std::uint64_t size;
    if (PyBytes_Check(value)) {
        data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
        size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
    } else if (PyByteArray_Check(value)) {
        data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
        size = static_cast<std::uint64_t>(PyByteArray_GET_SIZE(value));
    } else {
        if (!store.sequence.convert(value)) return false;
        data = store.sequence.data();
        size = store.sequence.size();
    }
    std::uint8_t* scratch = store.scratch;
    if (reverse) {
        const std::uint64_t needed = byte_sequence_scratch(size, w);
        if (needed > sizeof store.scratch) {
            store.heap_scratch.resize(static_cast<std::size_t>(needed));
            scratch = store.heap_scratch.data();
        }
    }
    byte_sequence_image(data, size, w, reverse, store.head, scratch, store.image);
    return true;
}

bool text_image(codec::TextForm form, PyObject* value, ImageStore& store) {
    codec::TextView text;
    if (!py::to_text(value, text)) return false;
    store.text = Ref(py::encode_text(form, text));
    if (!store.text) return false;
    store.image.bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(store.text.get())),
                      static_cast<std::uint64_t>(PyBytes_GET_SIZE(store.text.get())));
    return true;
}

// One item's keys, read in order.
struct Item {
    Ref name, encoding, byte_order, value;
    std::uint32_t w;
    bool reverse;
    std::optional<std::uint64_t> offset;
};

// The field of a `binary` or text item, from its image to the packet.
[[gnu::noinline]] bool fill_bytes(const Item& it, const PackEncoding& row, NameCache& names,
                                  PacketWriter& writer, u128 start) {
    ImageStore store;
    const bool built = row.produce == Produce::Binary
                           ? binary_image(it.value.get(), it.w, it.reverse, store)
                           : text_image(static_cast<codec::TextForm>(row.detail),
                                        it.value.get(), store);
    bool little;
    if (!built || !read_byte_order(it.byte_order.get(), names, little)) return false;
    if (little) store.image.reverse_bytes();
    writer.write(start, it.w, store.image);
    return true;
}

// The second pass for one item: read its keys, encode its value, write its field.
bool fill_item(PyObject* item, NameCache& names, PacketWriter& writer, u128& cursor) {
    const py::RecipeKeys& keys = py::recipe_keys();
    Item it;
    codec::TextView name_text, encoding_text, order_text;
    if (!py::read_text(item, keys.name, it.name, name_text) ||
        !py::read_text(item, keys.encoding, it.encoding, encoding_text) ||
        !py::read_u32(item, keys.bits, it.w) ||
        !py::read_text(item, keys.byte_order, it.byte_order, order_text) ||
        !py::read_bool(item, keys.reverse_bits, it.reverse) ||
        !py::read_optional_u64(item, keys.offset_bits, it.offset)) {
        return false;
    }
    const int found = PyDict_GetItemRef(item, keys.value, it.value.out());
    if (found < 0) return false;
    if (found == 0) return missing_value(it.name.get());

    const PackEncoding* row;
    if (!lookup_encoding(it.encoding.get(), names, row)) return false;
    if (row == nullptr) return unsupported_encoding(it.encoding.get());
    const u128 start = it.offset ? u128{*it.offset} : cursor;

    if (row->produce == Produce::Binary || row->produce == Produce::Text) {
        if (!fill_bytes(it, *row, names, writer, start)) return false;
    } else {
        std::uint64_t field;
        const bool produced =
            row->produce == Produce::Float
                ? float_field(static_cast<FloatFamily>(row->detail), it.value.get(), it.w, field)
                : integer_field(row->produce, it.value.get(), it.w, field);
        IntImage image;
        bool little;
        if (!produced || !to_status(encode_integer_to_bytes(field, it.w, it.reverse, image)) ||
            !read_byte_order(it.byte_order.get(), names, little)) {
            return false;
        }
        if (little) image.reverse_bytes();
        writer.write(start, it.w, image);
    }
    cursor = start + it.w;
    return true;
}

// The first pass: the bit length that holds every field.
bool size_packet(const py::Recipe& recipe, u128& length) {
    const py::RecipeKeys& keys = py::recipe_keys();
    length = 0;
    for (PyObject* item : recipe) {
        std::uint32_t w;
        std::optional<std::uint64_t> offset;
        if (!py::require_dict(item) || !py::read_u32(item, keys.bits, w) ||
            !py::read_optional_u64(item, keys.offset_bits, offset)) {
            return false;
        }
        const u128 end = (offset ? u128{*offset} : length) + w;
        length = std::max(length, end);
    }
    return true;
}

}  // namespace

PyObject* pack_parameters(const py::Recipe& recipe) {
    u128 length;
    if (!size_packet(recipe, length)) return py::reraise_as_value_error();
    const u128 size = (length + 7) / 8;
    if (size > kMaxPacketBytes) return PyErr_NoMemory();
    // Allocated uncleared: the writer clears the bytes as fields reach them and the rest at
    // the end.
    Ref packet(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!packet) return nullptr;
    PacketWriter writer(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(packet.get())),
                        static_cast<std::uint64_t>(size));
    u128 cursor = 0;
    NameCache names;
    for (PyObject* item : recipe) {
        if (!fill_item(item, names, writer, cursor)) return py::reraise_as_value_error();
    }
    writer.finish();
    return packet.release();
}

}  // namespace bitloom::packet
