// The packet builder. Two passes over the recipe: the first reads only each item's `bits` and
// `offset_bits` to size the packet, the second reads every key afresh (read_item), encodes the
// value and writes its field at the item's start bit: a number as a field of the field program
// (item_field, bits::order), binary and text from their image. A recipe the cache compiled runs
// on the one pack runner (run/packer.hpp) instead.
//
// Failures inside the builder are pending Python exceptions (conversion failures are raised by
// the argument kinds, codec errors with py::raise where they occur); the entry re-raises the
// pending exception once as ValueError.

#include "packet/pack.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "codec/bcd.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/format.hpp"
#include "bits/bitfield.hpp"
#include "codec/pack_encodings.hpp"
#include "packet/item_reader.hpp"
#include "packet/recipe_cache.hpp"
#include "run/packer.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "capi/recipe.hpp"
#include "capi/ref.hpp"
#include "capi/text_bridge.hpp"

namespace bitloom::packet {

// The bit mechanics and the encoding name tables this direction runs on.
using namespace bits;
using codec::find_pack_encoding;
using codec::find_pack_encoding_ascii;
using codec::PackEncoding;
namespace {

using py::Ref;
using codec::FloatFamily;
using F = codec::Format;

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
[[gnu::cold, gnu::noinline]] bool missing_value(PyObject* name) {
    return fail(codec::key_error("Recipe item '" + py::message_text(name) +
                                 "' missing required field: 'value'"));
}

[[gnu::cold, gnu::noinline]] bool unsupported_encoding(PyObject* encoding) {
    return fail(codec::value_error("Unsupported encoding type: " + py::message_text(encoding)));
}

[[gnu::cold, gnu::noinline]] bool unsupported_width(FloatFamily family, std::uint32_t w) {
    return fail(codec::unsupported_float_width(family, w));
}

[[gnu::cold, gnu::noinline]] bool too_large(std::uint64_t value, std::uint32_t w) {
    return fail(codec::value_error("Value " + std::to_string(value) + " is too large for " +
                                   std::to_string(w) + " bits"));
}

[[gnu::cold, gnu::noinline]] bool invalid_byte_order(PyObject* byte_order) {
    return fail(codec::value_error("Invalid byte_order '" + py::message_text(byte_order) +
                                   "': must be 'big' or 'little'"));
}

// What the filling pass keeps for the whole call.
struct Call {
    Epoch epoch;
    KeyOrder order;
};

inline void before_integer(Call& call, PyObject* obj) noexcept {
    packet::before_integer(call.epoch, obj);
}
inline void before_float(Call& call, PyObject* obj) noexcept {
    packet::before_float(call.epoch, obj);
}

// A name with non-ASCII characters, lower-cased by str.lower() (which may give ASCII: U+212A
// KELVIN SIGN becomes 'k').
bool lower_other(PyObject* text, Call& call, const PackEncoding*& out) {
    char buffer[py::kMaxNameLength];
    std::string_view lowered;
    out = nullptr;
    call.epoch.foreign();
    switch (py::lower_name(text, buffer, lowered)) {
        case py::Lowered::Error: return false;
        case py::Lowered::NoMatch: return true;
        case py::Lowered::Ascii: out = find_pack_encoding(lowered); return true;
    }
    return false;
}

// Lower-cases `text` and finds its row of the packing table (nullptr when none); an exact str
// met before is known by identity (py::Resolved).
bool lookup_encoding(PyObject* text, Call& call, const PackEncoding*& out) {
    static constinit py::Resolved<const PackEncoding*, 32> known;
    if (known.find(text, out)) [[likely]] return true;
    if (PyUnicode_IS_ASCII(text)) [[likely]] {
        out = find_pack_encoding_ascii(static_cast<const char*>(PyUnicode_DATA(text)),
                                       static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
    } else if (!lower_other(text, call, out)) {
        return false;
    }
    if (out != nullptr) known.remember(text, out);
    return true;
}

// Whether the byte order is `little` (true) or `big` (false), in any letter case.
bool read_byte_order(PyObject* text, Call& call, bool& little) {
    // Non-ASCII text met for the first time goes through str.lower().
    if (!PyUnicode_IS_ASCII(text)) [[unlikely]] call.epoch.foreign();
    switch (py::known_byte_order(text)) {
        case py::ByteOrder::Big: little = false; return true;
        case py::ByteOrder::Little: little = true; return true;
        case py::ByteOrder::Invalid: return invalid_byte_order(text);
        case py::ByteOrder::Error: return false;
    }
    return false;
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
bool integer_field(Call& call, F format, PyObject* value, std::uint32_t w,
                   std::uint64_t& field) {
    before_integer(call, value);
    if (format == F::Unsigned) {
        if (!py::to_u64(value, field)) return false;
        if (w < 64 && (field >> w) != 0) return too_large(field, w);
        return true;
    }
    std::int64_t number;
    if (!py::to_i64(value, number)) return false;
    switch (format) {
        case F::TwosComplement: return take(codec::encode_twos_complement(number, w), field);
        case F::OnesComplement: return take(codec::encode_ones_complement(number, w), field);
        case F::SignMagnitude: return take(codec::encode_sign_magnitude(number, w), field);
        case F::Bcd: return take(codec::encode_unpacked_bcd(number, w, false), field);
        case F::BcdSigned: return take(codec::encode_unpacked_bcd(number, w, true), field);
        case F::PackedBcd: return take(codec::encode_packed_bcd(number, w, false), field);
        case F::PackedBcdSigned: return take(codec::encode_packed_bcd(number, w, true), field);
        default: break;
    }
    return fail(codec::value_error("bitloom: not an integer encoding"));
}

// The field value of a floating-point format of at most 64 bits: convert the value, encode.
bool float_format_field(Call& call, F format, PyObject* value, std::uint64_t& field) {
    float single = 0;
    double twice = 0;
    before_float(call, value);
    if (codec::takes_single(format) ? !py::to_f32(value, single) : !py::to_f64(value, twice)) {
        return false;
    }
    switch (format) {
        case F::F16: field = codec::encode_ieee754_f16(single); return true;
        case F::F32: field = codec::encode_ieee754_f32(single); return true;
        case F::F64: field = codec::encode_ieee754_f64(twice); return true;
        case F::F128: return fail(codec::encode_ieee754_f128());
        default: return fail(codec::encode_reserved(format));  // bitloom reserves the rest
    }
}

// The field value of a floating-point family: check the width, then as its format.
bool float_field(Call& call, FloatFamily family, PyObject* value, std::uint32_t w,
                 std::uint64_t& field) {
    const F* format = codec::family_format(family, w);
    if (format == nullptr) return unsupported_width(family, w);
    return float_format_field(call, *format, value, field);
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

// The image of a `binary` field, once its value has passed the conversion that may run Python
// code (see fill_bytes). A bytes or bytearray value is read in its own storage.
void binary_image(PyObject* value, std::uint32_t w, bool reverse, ImageStore& store) {
    const std::uint8_t* data;
    std::uint64_t size;
    if (PyBytes_Check(value)) {
        data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
        size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
    } else if (PyByteArray_Check(value)) {
        data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
        size = static_cast<std::uint64_t>(PyByteArray_GET_SIZE(value));
    } else {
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
}

bool text_image(Call& call, codec::TextForm form, PyObject* value, ImageStore& store) {
    codec::TextView text;
    if (!py::to_text(value, text)) return false;
    if (py::is_own_form(form, text)) {
        // The str's own storage is the image; the item's reference keeps it.
        store.image.bytes(static_cast<const std::uint8_t*>(text.data), text.length);
        return true;
    }
    call.epoch.foreign();  // a text codec may call into Python's codec machinery
    store.text = Ref(py::encode_text(form, text));
    if (!store.text) return false;
    store.image.bytes(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(store.text.get())),
                      static_cast<std::uint64_t>(PyBytes_GET_SIZE(store.text.get())));
    return true;
}

// The field of an item of `w` bits as the packet functions write it, without its place (and,
// for an integer format, its value limits): a little-endian number that does not fill its last
// byte is the last w bits of its whole bytes reversed (see bits::order). For a floating-point
// family, `format` is the member its width chose; the general path writes a number's field
// value already encoded, so the format matters there only for its value kind.
bits::Field item_field(F format, codec::TextForm form, std::uint32_t w, bool little,
                       bool reverse) noexcept {
    bits::Field f;
    f.bits = w;
    f.bytes = static_cast<std::uint32_t>((std::uint64_t{w} + 7) / 8);
    f.codec = format;
    f.kind = codec::format_row(format).kind;
    f.form = form;
    f.order = little ? bits::Order::Little : bits::Order::Big;
    f.reverse = reverse && f.kind != bits::ValueKind::Text;
    return f;
}

// The field of a `binary` or text item, from its image to the packet. The value is converted
// first and the byte order read after it (the order in which their failures are reported);
// only then is the image taken, so that nothing that may run Python code comes between a look
// at a bytearray's storage, which such code could resize, and the write.
[[gnu::noinline]] bool fill_bytes(const Item& it, PyObject* value, const PackEncoding& row,
                                  Call& call, PacketWriter& writer, u128 start) {
    ImageStore store;
    const bool binary = row.format == F::Binary;
    if (binary) {
        if (!PyBytes_Check(value) && !PyByteArray_Check(value)) {
            call.epoch.foreign();  // a sequence's own code may run, and so may its items'
            if (!store.sequence.convert(value)) return false;
        }
    } else if (!text_image(call, row.form, value, store)) {
        return false;
    }
    bool little;
    if (!read_byte_order(it.byte_order, call, little)) return false;
    if (binary) binary_image(value, it.bits, it.reverse_bits, store);
    if (little) store.image.reverse_bytes();
    writer.write(start, it.bits, store.image);
    return true;
}

// An item as the first pass saw it: its walk and its converted `bits` and `offset_bits`.
struct Sized {
    ItemReader reader;
    Item keys;
};

// The second pass for one item: read its keys, encode its value, write its field. While the
// first pass's walk of the item is still fresh, its `bits` and `offset_bits` are the objects
// the first pass converted without running Python code, so their values are taken from there.
// The texts are held by `texts` and the value by its own reference: converting the value may
// run Python code, which may change the item.
bool fill_item(const ItemReader& reader, const Sized* sized, Call& call, PacketWriter& writer,
               u128& cursor) {
    Item it;
    ItemTexts texts;
    if (!read_item(reader, call.epoch, it, texts, sized != nullptr ? &sized->keys : nullptr)) {
        return false;
    }
    Ref held;
    const int found = reader.get(kValue, call.epoch, held);
    if (found < 0) return false;
    if (found == 0) return missing_value(it.name);
    PyObject* const value = held.get();

    const PackEncoding* row;
    if (!lookup_encoding(it.encoding, call, row)) return false;
    if (row == nullptr) return unsupported_encoding(it.encoding);
    const u128 start = it.offset_bits ? u128{*it.offset_bits} : cursor;

    if (row->format == F::Binary || row->format == F::Text) {
        if (!fill_bytes(it, value, *row, call, writer, start)) return false;
    } else {
        std::uint64_t field;
        const bool produced =
            row->family ? float_field(call, row->float_family, value, it.bits, field)
                        : integer_field(call, row->format, value, it.bits, field);
        bool little;
        if (!produced || !to_status(check_value_width(it.bits)) ||
            !read_byte_order(it.byte_order, call, little)) {
            return false;
        }
        put_value_clipped(writer,
                          item_field(row->format, row->form, it.bits, little, it.reverse_bits),
                          start, field);
    }
    cursor = start + it.bits;
    return true;
}

// The walks of the first pass are kept for this many items, for the second pass to reuse while
// they are fresh.
constexpr std::size_t kKeptWalks = 32;

// The first pass: the bit length that holds every field.
bool size_packet(const py::Recipe& recipe, Call& call, Sized (&kept)[kKeptWalks],
                 u128& length) {
    length = 0;
    Sized spare;
    std::size_t index = 0;
    for (PyObject* item : recipe) {
        if (!py::require_dict(item)) return false;
        Sized& sized = index < kKeptWalks ? kept[index] : spare;
        ++index;
        sized.reader.open(item, call.epoch, call.order);
        if (!u32_key(sized.reader, kBits, call.epoch, sized.keys.bits) ||
            !offset_key(sized.reader, call.epoch, sized.keys.offset_bits)) {
            return false;
        }
        const u128 end =
            (sized.keys.offset_bits ? u128{*sized.keys.offset_bits} : length) + sized.keys.bits;
        length = std::max(length, end);
    }
    return true;
}

// The general path: every key of every item read and checked as the call finds it.
PyObject* build_packet(const py::Recipe& recipe) {
    Call call;
    Sized kept[kKeptWalks];
    u128 length;
    if (!size_packet(recipe, call, kept, length)) return py::reraise_as_value_error();
    const u128 size = (length + 7) / 8;
    if (size > kMaxPacketBytes) return PyErr_NoMemory();
    // Allocated uncleared: the writer clears the bytes as fields reach them and the rest at
    // the end.
    Ref packet(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!packet) return nullptr;
    PacketWriter writer(reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(packet.get())),
                        static_cast<std::uint64_t>(size));
    u128 cursor = 0;
    std::size_t index = 0;
    for (PyObject* item : recipe) {
        const Sized* sized = index < kKeptWalks ? &kept[index] : nullptr;
        ++index;
        ItemReader spare;
        const ItemReader* reader = &spare;
        if (sized != nullptr && sized->reader.fresh(call.epoch)) {
            reader = &sized->reader;
        } else {
            sized = nullptr;
            spare.open(item, call.epoch, call.order);
        }
        if (!fill_item(*reader, sized, call, writer, cursor)) {
            return py::reraise_as_value_error();
        }
    }
    writer.finish();
    return packet.release();
}

// -- the compiled form, for the recipe cache ---------------------------------------------------

// Compiles a recipe of plain items (see walk_plain_item) whose keys all pass their checks into
// fields of the field program. False (with or without an exception set) for any recipe the
// general path would refuse whatever the values, and for encodings whose values are never
// plain, never fit or always fail (binary, numbers wider than 64 bits, little-endian text and
// text of a width that is not whole bytes). Places fields as the general path does: the
// packet's length from the first pass's running end, each field's start from the second pass's
// cursor, so that every field lies inside the packet.
bool compile(CachedRecipe& entry) {
    PackPlan& plan = entry.pack;
    plan.release();
    bits::Program& program = plan.program;
    const std::size_t count = entry.items.size();
    program.fields.assign(count, bits::Field{});
    std::vector<PyObject*> values(count);
    std::vector<std::pair<u128, u128>> spans;
    Call call;
    u128 cursor = 0;
    u128 length = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PlainItem item;
        if (!read_plain_item(entry.items[i], item) || item.value == nullptr) return false;
        const PackEncoding* row;
        if (!lookup_encoding(item.encoding, call, row) || row == nullptr) return false;
        const F* format = row->family ? codec::family_format(row->float_family, item.bits)
                                      : &row->format;
        if (format == nullptr || *format == F::Binary || *format == F::F128 ||
            codec::bitloom_reserves(*format)) {
            return false;
        }
        bool little;
        if (!read_byte_order(item.byte_order, call, little)) return false;
        bits::Field& f = program.fields[i];
        f = item_field(*format, row->form, item.bits, little, item.reverse);
        if (f.kind == bits::ValueKind::Text ? little || f.bits % 8 != 0 : f.bits > 64) {
            return false;
        }
        bits::set_limits(f);
        const u128 start = item.offset ? u128{*item.offset} : cursor;
        if (f.bits != 0) spans.emplace_back(start, start + f.bits);
        cursor = start + f.bits;
        length = std::max(length, (item.offset ? u128{*item.offset} : length) + f.bits);
        if (length > 8 * u128{kMaxPacketBytes}) return false;
        f.offset = static_cast<std::uint64_t>(start);
        values[i] = item.value;
    }
    program.size_bits = static_cast<std::uint64_t>(length);
    program.size_bytes = static_cast<std::uint64_t>((length + 7) / 8);
    std::sort(spans.begin(), spans.end());
    program.disjoint = true;
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) program.disjoint = false;
    }
    if (!plan.state.start(program)) return false;
    for (std::size_t i = 0; i < count; ++i) plan.state.set_value(i, values[i]);
    return true;
}

// The packet functions' policy for the pack runner in the compiled form: the values the runner
// does not take inline are converted as the general path converts them; a value that fails
// fails the call quietly (or, for text that does not fit, gives it up), and the general path,
// answering it instead, words the error. The values are exact str, int, float or bool (see
// run_compiled for why that matters).
struct CompiledPolicy {
    Call call;

    int general(std::size_t, const bits::Field& f, PyObject* value, std::uint8_t* data,
                std::uint64_t size) {
        std::uint64_t field;
        switch (f.kind) {
            case bits::ValueKind::UInt:
            case bits::ValueKind::Int:
                if (!integer_field(call, f.codec, value, f.bits, field)) return -1;
                bits::put_value(f, data, size, field);
                return 1;
            case bits::ValueKind::Float:
                if (!float_format_field(call, f.codec, value, field)) return -1;
                bits::put_value(f, data, size, field);
                return 1;
            case bits::ValueKind::Text: {
                Ref encoded;
                codec::TextView text;
                if (!py::to_text(value, text)) return -1;
                const std::uint8_t* bytes = static_cast<const std::uint8_t*>(text.data);
                std::uint64_t n = text.length;
                if (!py::is_own_form(f.form, text)) {
                    encoded = Ref(py::encode_text(f.form, text));
                    if (!encoded) return -1;
                    bytes = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(encoded.get()));
                    n = static_cast<std::uint64_t>(PyBytes_GET_SIZE(encoded.get()));
                }
                if (!bits::bytes_fit(f, bytes, n)) return 0;
                bits::put_bytes(f, data, size, bytes, n);
                return 1;
            }
            case bits::ValueKind::Bytes: break;
        }
        return 0;
    }
};

}  // namespace

PyObject* pack_parameters(const py::Recipe& recipe) {
    CachedRecipe* entry = recipe_cache::find(Direction::Pack, recipe);
    if (entry != nullptr) {
        PyObject* packet = recipe_cache::run_compiled(*entry, compile, [&] {
            CompiledPolicy policy;
            return run::pack(entry->pack.program, entry->pack.state, policy);
        });
        if (packet != nullptr) return packet;
    }
    recipe.hold();  // the general path runs Python code
    PyObject* packet = build_packet(recipe);
    if (packet != nullptr && entry == nullptr) recipe_cache::remember(Direction::Pack, recipe);
    return packet;
}

}  // namespace bitloom::packet
