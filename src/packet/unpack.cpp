// The recipe processor of the unpacking direction and its entry. For every item, in order: read
// its keys, locate its field as whole bytes, check the byte order, form the field value (byte
// order before bit order), select the decoding by the encoding name, decode, and store the
// result under the item's name. The first failure ends the call as a pending Python exception,
// which the entry re-raises once as ValueError.

#include "packet/unpack.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bcd.hpp"
#include "codec/error.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/format.hpp"
#include "packet/item_reader.hpp"
#include "packet/recipe_cache.hpp"
#include "codec/unpack_encodings.hpp"
#include "bits/unpack_field.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "capi/recipe.hpp"
#include "capi/ref.hpp"
#include "capi/results.hpp"
#include "capi/text_bridge.hpp"
#include "run/unpacker.hpp"

namespace bitloom::packet {

// The bit mechanics and the encoding name tables this direction runs on.
using namespace bits;
using codec::Decoding;
using codec::find_unpack_decoding_ascii;
namespace {

using py::Ref;
using F = codec::Format;

// Raises a ValueError codec error "<before><text><after>", quoting a str as the caller gave it.
[[gnu::cold, gnu::noinline]] bool fail_quoting(const char* before, PyObject* text,
                                               const std::string& after) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
    if (utf8 == nullptr) return false;
    py::raise(codec::value_error(before + std::string(utf8, static_cast<std::size_t>(size)) +
                                 after));
    return false;
}

[[gnu::cold, gnu::noinline]] bool fail_short_packet(PyObject* name, u128 end, std::size_t length) {
    return fail_quoting("Field '", name,
                        "' ends at byte " + to_decimal(end) + " but the packet has only " +
                            std::to_string(length) + " bytes");
}

[[gnu::cold, gnu::noinline]] PyObject* fail_f128(std::uint32_t bits) {
    if (bits > 64) {
        return py::raise(codec::value_error(
            "IEEE 754 f128 requires special handling for >64 bits (not yet implemented in "
            "process_recipe)"));
    }
    return py::raise(codec::value_error("IEEE 754 f128 requires a 128-bit field, not " +
                                        std::to_string(bits) + " bits"));
}


// Finds the decoding of a name (nullptr when none). ASCII text is read in place; other text is
// lower-cased by the full Unicode mapping first, which can turn it into ASCII (U+212A KELVIN SIGN
// gives 'k').
py::Lowered find_decoding(PyObject* text, const Decoding*& found) {
    if (PyUnicode_IS_ASCII(text)) [[likely]] {
        found = find_unpack_decoding_ascii(static_cast<const char*>(PyUnicode_DATA(text)),
                                           static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)));
        return py::Lowered::Ascii;
    }
    char buffer[py::kMaxNameLength];
    std::string_view lowered;
    const py::Lowered outcome = py::lower_name(text, buffer, lowered);
    if (outcome == py::Lowered::Ascii) {
        found = find_unpack_decoding_ascii(lowered.data(), lowered.size());
    }
    return outcome;
}

// The decoding named by the encoding text; nullptr with the exception set when none is.
const Decoding* decoding_for(PyObject* text) {
    const Decoding* found = nullptr;
    switch (find_decoding(text, found)) {
        case py::Lowered::Ascii:
            if (found != nullptr) [[likely]] return found;
            break;
        case py::Lowered::NoMatch: break;
        case py::Lowered::Error: return nullptr;
    }
    fail_quoting("Unsupported encoding type: ", text, "");
    return nullptr;
}

// The field of an item as the packet functions read it, to be placed by place_field: whole
// bytes from the one that holds its start bit, its value right-aligned in them. Not for
// binary128 or the formats bitloom reserves, which never decode here.
bits::Field packet_field(const Decoding& decoding, std::uint32_t bits, bool little,
                           bool reverse) noexcept {
    bits::Field f;
    f.bits = bits;
    f.bytes = static_cast<std::uint32_t>((std::uint64_t{bits} + 7) / 8);
    f.codec = decoding.format;
    f.kind = codec::format_row(f.codec).kind;
    f.form = decoding.form;
    f.order = little ? bits::Order::Little : bits::Order::Big;
    f.reverse = reverse;
    // A number of byte order big of at most 8 bytes is the low `bits` bits of its whole bytes:
    // the field's own bits, right-aligned in them, read as any field's. Text takes all of its
    // whole bytes, a little-endian number the bytes reversed first, and a wider number the
    // value of 8 of them.
    f.whole_bytes = f.kind == bits::ValueKind::Text || little || f.bytes > 8;
    return f;
}

// Places a field of packet_field's at the whole bytes from byte `first` on (a position inside
// the packet): a number wider than 8 bytes at the 8 bytes its value is read from, its first
// (big) or last (little) ones.
void place_field(bits::Field& f, std::uint64_t first) noexcept {
    if (f.kind != bits::ValueKind::Text && f.bytes > 8 && f.order == bits::Order::Little) {
        first += f.bytes - 8;
    }
    f.offset = 8 * first + (f.whole_bytes ? 0 : 8 * std::uint64_t{f.bytes} - f.bits);
}

// The result dict of the general path, sized for one key per item up front where CPython offers
// it, so that filling it never resizes. The public PyDict_New costs a recipe built afresh for
// every call about 7% more instructions (its dict grows twice while it is filled); the compiled
// form's template, built once, takes the public one.
PyObject* new_result_dict(Py_ssize_t items) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(items);
#else
    (void)items;
    return PyDict_New();
#endif
}

// Whether a byte order text says little: 1 for little, 0 for big, -1 with the exception set.
int little_order(PyObject* text) {
    const py::ByteOrder order = py::known_byte_order(text);
    if (order == py::ByteOrder::Little) return 1;
    if (order == py::ByteOrder::Big) [[likely]] return 0;
    if (order == py::ByteOrder::Invalid) {
        fail_quoting("Invalid byte_order '", text, "': must be 'big' or 'little'");
    }
    return -1;
}

// The decoding an encoding text names, or nullptr with the exception set.
const Decoding* known_decoding(PyObject* text) {
    static constinit py::Resolved<const Decoding*, 32> known;
    const Decoding* decoding;
    if (known.find(text, decoding)) [[likely]] return decoding;
    decoding = decoding_for(text);
    if (decoding != nullptr) known.remember(text, decoding);
    return decoding;
}

PyObject* process_recipe(codec::ByteView packet, std::uint64_t offset_bits,
                         const py::Recipe& recipe) {
    Ref result(new_result_dict(recipe.size()));
    if (!result) return nullptr;
    Epoch epoch;
    KeyOrder order;
    u128 cursor = offset_bits;
    PyObject* const* const ours = key_objects();
    for (PyObject* obj : recipe) {
        if (!py::require_dict(obj)) return nullptr;
        ItemReader reader;
        reader.open(obj, epoch, order, ours);
        Item item;
        ItemTexts texts;
        if (!read_walked_item(reader, epoch, item) && !read_item(reader, epoch, item, texts)) {
            return nullptr;
        }
        const u128 start = item.offset_bits ? u128{offset_bits} + *item.offset_bits : cursor;
        const FieldSpan span = locate_field(start, item.bits);
        if (span.end() > packet.size) [[unlikely]] {
            fail_short_packet(item.name, span.end(), packet.size);
            return nullptr;
        }
        const int little = little_order(item.byte_order);
        if (little < 0) return nullptr;
        const Decoding* const decoding = known_decoding(item.encoding);
        if (decoding == nullptr) return nullptr;
        if (decoding->format == F::F128) [[unlikely]] return fail_f128(item.bits);
        if (codec::bitloom_reserves(decoding->format)) [[unlikely]] {
            return py::raise(codec::decode_reserved(decoding->format));
        }
        bits::Field f = packet_field(*decoding, item.bits, little != 0, item.reverse_bits);
        place_field(f, static_cast<std::uint64_t>(span.first));
        Ref value(run::decode_field(f, packet.data, packet.size));
        if (!value) return nullptr;
        // The key is the name itself, or a plain str with the text of a str subclass (whose own
        // hashing and comparison must not decide the dict's keys).
        PyObject* key = item.name;
        Ref plain_name;
        if (!PyUnicode_CheckExact(key)) [[unlikely]] {
            plain_name = Ref(PyUnicode_FromObject(key));
            if (!plain_name) return nullptr;
            key = plain_name.get();
        }
        if (PyDict_SetItem(result.get(), key, value.get()) < 0) return nullptr;
        cursor = start + item.bits;
    }
    return result.release();
}

// -- the compiled form, for the recipe cache ---------------------------------------------------

// The packet functions' error policy in the compiled form: a failing field fails the call
// quietly, and the general path, answering it instead, words the error.
struct LeftToGeneralPath {
    PyObject* codec(std::size_t, const codec::CodecError&) const noexcept { return nullptr; }
    PyObject* text(std::size_t) const noexcept { return nullptr; }
};

// Compiles a recipe of plain items (see walk_plain_item) whose keys all pass their checks into
// fields of the field program. False (with or without an exception set) for any recipe the
// general path would refuse whatever the packet, for one with two items of the same name, and
// for one whose decodings always fail.
bool compile(CachedRecipe& entry) {
    UnpackPlan& plan = entry.unpack;
    plan.release();
    const std::size_t count = entry.items.size();
    plan.program.fields.assign(count, bits::Field{});
    plan.starts.resize(count);
    plan.keys.resize(count);
    Ref values(PyDict_New());
    if (!values) return false;
    u128 cursor = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PlainItem item;
        if (!read_plain_item(entry.items[i], item)) return false;
        const py::ByteOrder order = py::parse_byte_order(item.byte_order);
        if (order != py::ByteOrder::Big && order != py::ByteOrder::Little) return false;
        const Decoding* decoding = decoding_for(item.encoding);
        if (decoding == nullptr || decoding->format == F::F128 ||
            codec::bitloom_reserves(decoding->format)) {
            return false;
        }
        plan.program.fields[i] =
            packet_field(*decoding, item.bits, order == py::ByteOrder::Little, item.reverse);
        plan.starts[i] = item.offset ? u128{*item.offset} : cursor;
        plan.keys[i] = item.name;
        cursor = plan.starts[i] + item.bits;
        if (PyDict_SetItem(values.get(), item.name, Py_None) < 0) return false;
    }
    if (PyDict_GET_SIZE(values.get()) != static_cast<Py_ssize_t>(count)) return false;
    return plan.state.start(values.release(), plan.program);
}

// Places every field for the call's offset: the whole bytes from the one holding its start bit.
void place(UnpackPlan& plan, std::uint64_t offset_bits) noexcept {
    u128 end = 0;
    for (std::size_t i = 0; i < plan.starts.size(); ++i) {
        bits::Field& f = plan.program.fields[i];
        const FieldSpan span = locate_field(u128{offset_bits} + plan.starts[i], f.bits);
        end = std::max(end, span.end());
        // A field past the end of every packet is never read: the call fails before.
        place_field(f, static_cast<std::uint64_t>(span.first));
    }
    plan.state.place(plan.program);
    plan.offset_bits = offset_bits;
    plan.end = end;
    plan.placed = true;
}

// The result of a compiled recipe, or nullptr (with or without an exception set) when any field
// fails, which the general path then reports. Replacing a value in the runner's template
// releases an exact int, float or str (or None); the template is not watched, so nothing here
// reaches the cache's watcher.
PyObject* run(UnpackPlan& plan, codec::ByteView packet, std::uint64_t offset_bits) {
    if (!plan.placed || plan.offset_bits != offset_bits) place(plan, offset_bits);
    if (plan.end > packet.size) return nullptr;
    LeftToGeneralPath fail;
    return run::unpack(plan.program, plan.state, plan.keys.data(), packet.data, packet.size, 0,
                       fail);
}

}  // namespace

PyObject* unpack_parameters(codec::ByteView packet, std::uint64_t offset_bits,
                            const py::Recipe& recipe) {
    CachedRecipe* entry = recipe_cache::find(Direction::Unpack, recipe);
    if (entry != nullptr) {
        PyObject* result = recipe_cache::run_compiled(
            *entry, compile, [&] { return run(entry->unpack, packet, offset_bits); });
        if (result != nullptr) return result;
    }
    recipe.hold();  // the general path runs Python code
    PyObject* result = process_recipe(packet, offset_bits, recipe);
    if (result == nullptr) [[unlikely]] return py::reraise_as_value_error();
    if (entry == nullptr) recipe_cache::remember(Direction::Unpack, recipe);
    return result;
}

}  // namespace bitloom::packet
