// The recipe processor of the unpacking direction and its entry. For every item, in order: read
// its keys, locate its field as whole bytes, check the byte order, form the field value (byte
// order before bit order), select the decoding by the encoding name, decode, and store the
// result under the item's name. The first failure ends the call as a pending Python exception,
// which the entry re-raises once as ValueError.

#include "packet/unpack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codec/bcd.hpp"
#include "codec/error.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/format.hpp"
#include "packet/item_reader.hpp"
#include "codec/load_partial.hpp"
#include "packet/recipe_cache.hpp"
#include "codec/unpack_encodings.hpp"
#include "bits/unpack_field.hpp"
#include "capi/errors.hpp"
#include "capi/names.hpp"
#include "capi/recipe.hpp"
#include "capi/ref.hpp"
#include "capi/results.hpp"
#include "capi/text_bridge.hpp"

namespace bitloom::packet {
namespace {

using py::Ref;
using F = codec::Format;

// The keys of one item, each converted by its kind. The three texts are borrowed: from the
// item's dict when the item was read from its walk alone (see read_walked_item), from the
// holders of an ItemTexts otherwise.
struct Item {
    PyObject* name;
    PyObject* encoding;
    PyObject* byte_order;
    std::uint32_t bits = 0;
    bool reverse_bits = false;
    std::optional<std::uint64_t> offset_bits;
};

// The references that keep an item's texts alive while Python code may run.
struct ItemTexts {
    Ref name;
    Ref encoding;
    Ref byte_order;
};

// A text that is resolved (as a byte order or an encoding name) and used as a result key
// without running any Python code: an exact str of ASCII characters.
inline bool plain_text(PyObject* obj) noexcept {
    return obj != nullptr && PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj);
}

// A non-negative int held in a single digit, which converts without running Python code and
// without failing.
inline bool small_count(PyObject* obj, std::uint64_t& out) noexcept {
    long long small;
    if (obj == nullptr || !py::detail::compact_value(obj, small) || small < 0) return false;
    out = static_cast<std::uint64_t>(small);
    return true;
}

// The commonest item, read from its fresh walk alone: texts that are plain, `bits` and
// `offset_bits` (when present) small counts, `reverse_bits` True or False. Reading it raises
// nothing, and the walk stays fresh until the item is done (resolving plain texts, decoding,
// storing under an exact str key), so the texts need no references of their own: the item's
// dict holds them for as long as they are used. False for any other item, which the general
// reading then reads from the start.
bool read_walked_item(const ItemReader& reader, const Epoch& epoch, Item& item) noexcept {
    PyObject* const* const walked = reader.walked_values(epoch);
    if (walked == nullptr) return false;
    PyObject* const name = walked[kName];
    PyObject* const encoding = walked[kEncoding];
    PyObject* const byte_order = walked[kByteOrder];
    PyObject* const reverse = walked[kReverseBits];
    PyObject* const offset = walked[kOffsetBits];
    std::uint64_t bits = 0;
    std::uint64_t at = 0;
    if (!plain_text(name) || !plain_text(encoding) || !plain_text(byte_order) ||
        !small_count(walked[kBits], bits) ||
        (reverse != Py_True && reverse != Py_False) ||
        (offset != nullptr && !small_count(offset, at))) {
        return false;
    }
    item.name = name;
    item.encoding = encoding;
    item.byte_order = byte_order;
    item.bits = static_cast<std::uint32_t>(bits);  // a single digit holds fewer than 32 bits
    item.reverse_bits = reverse == Py_True;
    if (offset != nullptr) {
        item.offset_bits = at;
    } else {
        item.offset_bits.reset();
    }
    return true;
}

// The keys of one item in their reading order; the first failure stops. The walk taken by
// open() serves while fresh; keys are looked up one by one after that.
bool read_item(const ItemReader& reader, Epoch& epoch, Item& item, ItemTexts& texts) {
    if (!text_key(reader, kName, epoch, texts.name) ||
        !text_key(reader, kEncoding, epoch, texts.encoding) ||
        !u32_key(reader, kBits, epoch, item.bits) ||
        !text_key(reader, kByteOrder, epoch, texts.byte_order) ||
        !bool_key(reader, kReverseBits, epoch, item.reverse_bits) ||
        !offset_key(reader, epoch, item.offset_bits)) {
        return false;
    }
    item.name = texts.name.get();
    item.encoding = texts.encoding.get();
    item.byte_order = texts.byte_order.get();
    return true;
}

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

// ISO-8859-1: every byte is the code point of its value. The str is built in its compact
// form: ASCII when no byte has its top bit set.
PyObject* decode_latin1(const std::uint8_t* field, std::size_t count, bool little) {
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < count; ++i) any |= field[i];
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(count), (any & 0x80) != 0 ? 0xFF : 0x7F);
    if (text == nullptr) return nullptr;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text);
    if (little) {
        for (std::size_t i = 0; i < count; ++i) out[i] = field[count - 1 - i];
    } else if (count != 0) {
        std::memcpy(out, field, count);
    }
    return text;
}

// The text codecs take the field bytes: the packet bytes themselves for byte order big, a
// reversed copy for little (on the stack when it is small).
PyObject* decode_text_field(codec::TextForm form, const std::uint8_t* field, std::size_t count,
                            bool little) {
    if (!little) return py::decode_text(form, {field, count});
    constexpr std::size_t kStack = 128;
    std::uint8_t small[kStack];
    std::unique_ptr<std::uint8_t[]> large;
    std::uint8_t* reversed = small;
    if (count > kStack) {
        large.reset(new std::uint8_t[count]);
        reversed = large.get();
    }
    for (std::size_t i = 0; i < count; ++i) reversed[i] = field[count - 1 - i];
    return py::decode_text(form, {reversed, count});
}

// The value of a numeric field (any decoding but text, binary128 and the reserved ones) from
// its field value (see field_value), as a new reference, or nullptr with the exception set.
PyObject* decode_number(const Decoding& decoding, std::uint32_t bits, bool reverse,
                        std::uint64_t value) {
    const std::uint64_t v = order_bits(value, bits, reverse);
    switch (decoding.format) {
        case F::Unsigned: return PyLong_FromUnsignedLongLong(v);
        case F::TwosComplement: return PyLong_FromLongLong(codec::decode_twos_complement(v, bits));
        case F::OnesComplement: return PyLong_FromLongLong(codec::decode_ones_complement(v, bits));
        case F::SignMagnitude: return PyLong_FromLongLong(codec::decode_sign_magnitude(v, bits));
        case F::F16: return PyFloat_FromDouble(codec::decode_ieee754_f16(v));
        case F::F32: return PyFloat_FromDouble(codec::decode_ieee754_f32(v));
        case F::F64: return PyFloat_FromDouble(codec::decode_ieee754_f64(v));
        case F::PackedBcd: return py::out(codec::decode_packed_bcd(v, bits, false));
        case F::PackedBcdSigned: return py::out(codec::decode_packed_bcd(v, bits, true));
        case F::Bcd: return py::out(codec::decode_unpacked_bcd(v, bits, false));
        case F::BcdSigned: return py::out(codec::decode_unpacked_bcd(v, bits, true));
        default: break;
    }
    PyErr_SetString(PyExc_SystemError, "bitloom: unhandled decoding");
    return nullptr;
}

// Whether decode_number decodes this format: any number but binary128 and the formats bitloom
// reserves. One bit test.
constexpr bool numeric(F format) noexcept {
    constexpr std::uint32_t set = [] {
        std::uint32_t numbers = 0;
        for (const codec::FormatRow& row : codec::kFormats) {
            const bool number = row.kind != codec::ValueKind::Bytes &&
                                row.kind != codec::ValueKind::Text && row.format != F::F128 &&
                                !row.reserved;
            if (number) numbers |= std::uint32_t{1} << static_cast<unsigned>(row.format);
        }
        return numbers;
    }();
    return (set >> static_cast<unsigned>(format) & 1) != 0;
}

// The decoded value of one field as a new reference, or nullptr with the exception set.
PyObject* decode_field(const Decoding& decoding, std::uint32_t bits, bool reverse,
                       const std::uint8_t* field, std::size_t count, bool little) {
    if (numeric(decoding.format)) [[likely]] {
        return decode_number(decoding, bits, reverse, field_value(field, count, little));
    }
    switch (decoding.format) {
        case F::Text:
            // This direction's ISO-8859-1 names decode inline, every byte to its code point.
            if (decoding.form == codec::TextForm::Iso8859_1) {
                return decode_latin1(field, count, little);
            }
            return decode_text_field(decoding.form, field, count, little);
        case F::F128: return fail_f128(bits);
        default:
            if (codec::bitloom_reserves(decoding.format)) [[unlikely]] {
                return py::raise(codec::decode_reserved(decoding.format));
            }
            break;
    }
    return decode_number(decoding, bits, reverse, field_value(field, count, little));
}

// The result dict, sized for one key per item up front where CPython offers it, so that
// filling it never resizes.
PyObject* new_result_dict(Py_ssize_t items) {
#if PY_VERSION_HEX < 0x030E0000
    return _PyDict_NewPresized(items);
#else
    (void)items;
    return PyDict_New();
#endif
}

// Recipes share their byte-order and encoding texts (the same str objects) from item to item,
// and from one recipe to the next: a copied recipe, or one built again by the same code, holds
// the same strs. What an exact str resolved to is kept for the process, with a reference that
// keeps the str alive, so a text met again is recognised by identity alone; a str's text never
// changes, and neither does what it resolves to. The texts are kept in sets of four places,
// chosen by address; a new text takes a free place of its set, or else the places of a full set
// are taken in turn. Releasing a replaced str runs no Python code (it is an exact str), and the
// tables are never destroyed: they hold Python objects, which must not be released after the
// interpreter has gone.
template <class T, unsigned N>
class Resolved {
    static constexpr unsigned kWays = 4;
    static_assert(N % kWays == 0 && (N & (N - 1)) == 0);

public:
    [[nodiscard]] bool find(PyObject* text, T& out) const noexcept {
        const unsigned set = set_of(text);
        for (unsigned k = 0; k < kWays; ++k) {
            if (texts_[set + k] == text) {
                out = what_[set + k];
                return true;
            }
        }
        return false;
    }

    void remember(PyObject* text, T what) noexcept {
#ifndef Py_GIL_DISABLED  // the tables assume the interpreter lock
        if (!PyUnicode_CheckExact(text)) return;
        const unsigned set = set_of(text);
        unsigned slot = set + next_++ % kWays;
        for (unsigned k = 0; k < kWays; ++k) {
            if (texts_[set + k] == nullptr) {
                slot = set + k;
                break;
            }
        }
        PyObject* const old = texts_[slot];
        texts_[slot] = Py_NewRef(text);
        what_[slot] = what;
        Py_XDECREF(old);
#else
        (void)text;
        (void)what;
#endif
    }

private:
    static unsigned set_of(PyObject* text) noexcept {
        const auto address = reinterpret_cast<std::uintptr_t>(text);
        return static_cast<unsigned>((address >> 4) * 0x9E3779B97F4A7C15ULL >> 40) % N & ~(kWays - 1);
    }

    PyObject* texts_[N] = {};  // owned
    T what_[N] = {};
    unsigned next_ = 0;
};

// Whether a byte order text says little: 1 for little, 0 for big, -1 with the exception set.
int little_order(PyObject* text) {
    static constinit Resolved<bool, 8> known;
    bool little;
    if (known.find(text, little)) [[likely]] return little ? 1 : 0;
    const py::ByteOrder order = py::parse_byte_order(text);
    if (order != py::ByteOrder::Big && order != py::ByteOrder::Little) [[unlikely]] {
        if (order == py::ByteOrder::Invalid) {
            fail_quoting("Invalid byte_order '", text, "': must be 'big' or 'little'");
        }
        return -1;
    }
    little = order == py::ByteOrder::Little;
    known.remember(text, little);
    return little ? 1 : 0;
}

// The decoding an encoding text names, or nullptr with the exception set.
const Decoding* known_decoding(PyObject* text) {
    static constinit Resolved<const Decoding*, 32> known;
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
        const std::uint8_t* field = packet.data + static_cast<std::size_t>(span.first);
        Ref value(decode_field(*decoding, item.bits, item.reverse_bits, field,
                               static_cast<std::size_t>(span.count), little != 0));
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

// The bits of a field's first (up to) 8 bytes, read as a little-endian word, that its value
// depends on: none beyond the field's bytes, so that a field of fewer than 8 bytes can be read
// with one load of eight. A numeric field of at most 8 bytes keeps only its low `bits` bits
// (whether or not they are reversed next), so the padding at the top of its leading byte counts
// for nothing either: the first packet byte for byte order big, the last one for little. Such
// a field is decoded from its masked word itself (`number`).
void set_mask(UnpackStep& step) noexcept {
    const std::uint32_t count = (step.bits + 7) / 8;
    step.mask = count < 8 ? (std::uint64_t{1} << (8 * count)) - 1 : ~std::uint64_t{0};
    step.number = numeric(step.decoding->format) && count <= 8;
    if (!step.number) return;
    const std::uint32_t pad = 8 * count - step.bits;  // below 8
    if (pad == 0) return;
    const std::uint32_t top = step.little ? 8 * count : 8;  // just above the leading byte
    step.mask &= ~(((std::uint64_t{1} << pad) - 1) << (top - pad));
}

// The field value (see field_value) of a `number` step from its word of field bytes: the bytes
// as a little-endian number for byte order little, as a big-endian one for big.
inline std::uint64_t word_value(const UnpackStep& step, std::uint64_t word) noexcept {
    if (step.little || step.count == 0) return word;
    return __builtin_bswap64(word) >> (64 - 8 * step.count);
}

// Compiles a recipe of plain items (see walk_plain_item) whose keys all pass their checks. False
// (with or without an exception set) for any recipe the general path would refuse whatever the
// packet, for one with two items of the same name, and for one whose decodings always fail.
bool compile(CachedRecipe& entry) {
    UnpackPlan& plan = entry.unpack;
    const std::size_t count = entry.items.size();
    plan.steps.resize(count);
    Ref values(new_result_dict(static_cast<Py_ssize_t>(count)));
    if (!values) return false;
    u128 cursor = 0;
    for (std::size_t i = 0; i < count; ++i) {
        PlainItem item;
        if (!read_plain_item(entry.items[i], item)) return false;
        UnpackStep& step = plan.steps[i];
        step.bits = item.bits;
        const py::ByteOrder order = py::parse_byte_order(item.byte_order);
        if (order != py::ByteOrder::Big && order != py::ByteOrder::Little) return false;
        step.decoding = decoding_for(item.encoding);
        if (step.decoding == nullptr || step.decoding->format == F::F128 ||
            codec::bitloom_reserves(step.decoding->format)) {
            return false;
        }
        step.start = item.offset ? u128{*item.offset} : cursor;
        step.reverse = item.reverse;
        step.little = order == py::ByteOrder::Little;
        step.seen = false;
        step.key = item.name;
        set_mask(step);
        cursor = step.start + step.bits;
        if (PyDict_SetItem(values.get(), item.name, Py_None) < 0) return false;
    }
    if (PyDict_GET_SIZE(values.get()) != static_cast<Py_ssize_t>(count)) return false;
    plan.values = values.release();
    plan.placed = false;
    return true;
}

// Works out every step's bytes for the call's offset, and the end of the last field.
void place(UnpackPlan& plan, std::uint64_t offset_bits) noexcept {
    u128 end = 0;
    for (UnpackStep& step : plan.steps) {
        const FieldSpan span = locate_field(u128{offset_bits} + step.start, step.bits);
        end = std::max(end, span.end());
        // A field past the end of every packet is never read: the call fails before.
        step.first = static_cast<std::size_t>(span.first);
        step.count = static_cast<std::size_t>(span.count);
    }
    plan.offset_bits = offset_bits;
    plan.end = end;
    plan.placed = true;
}

// The result of a compiled recipe, or nullptr (with or without an exception set) when any field
// fails, which the general path then reports. A field of at most kRememberedFieldBytes bytes
// that holds the same bytes as in the last call keeps its value; any other is decoded and its
// value replaced in the plan's values dict, which is then copied as the result. Replacing a
// value releases an exact int, float or str (or None); the values dict is not watched, so
// nothing here reaches the cache's watcher.
PyObject* run(UnpackPlan& plan, codec::ByteView packet, std::uint64_t offset_bits) {
    if (!plan.placed || plan.offset_bits != offset_bits) place(plan, offset_bits);
    if (plan.end > packet.size) return nullptr;
    for (UnpackStep& step : plan.steps) {
        const std::uint8_t* field = packet.data + step.first;
        const std::size_t count = step.count;
        std::uint64_t raw[2] = {0, 0};
        const bool remembered = count <= kRememberedFieldBytes;
        if (remembered) {
            if (step.first + 8 <= packet.size) {
                std::memcpy(&raw[0], field, 8);  // the mask keeps the field's own bytes
                if constexpr (std::endian::native == std::endian::big) {
                    raw[0] = __builtin_bswap64(raw[0]);
                }
            } else {
                raw[0] = load_partial(field, count < 8 ? count : 8);
            }
            raw[0] &= step.mask;
            if (count > 8) raw[1] = load_partial(field + 8, count - 8);
            if (step.seen && raw[0] == step.raw[0] && raw[1] == step.raw[1]) continue;
        }
        Ref value(step.number
                      ? decode_number(*step.decoding, step.bits, step.reverse,
                                      word_value(step, raw[0]))
                      : decode_field(*step.decoding, step.bits, step.reverse, field, count,
                                     step.little));
        if (!value || PyDict_SetItem(plan.values, step.key, value.get()) < 0) return nullptr;
        step.seen = remembered;
        step.raw[0] = raw[0];
        step.raw[1] = raw[1];
    }
    return PyDict_Copy(plan.values);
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
