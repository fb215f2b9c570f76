/*
 * Maps the keys of recipe item dicts to Key values and reads whole items in the forms the header
 * describes. A key is ours when it is one of the interned key objects, or an exact str with the
 * same ASCII content; KeyOrder::resolve learns which key comes at each walk position and remembers
 * one such equal but distinct string per position, so later items match it by identity.
 * walk_plain_item and read_plain_item serve the recipe cache, read_walked_item the common fast
 * path, and lookup the key-by-key reads once a walk is stale.
 */
#include "packet/item_reader.hpp"

#include <cstring>
#include <string>

#include "codec/error.hpp"
#include "capi/errors.hpp"
#include "capi/recipe.hpp"

namespace bitloom::packet {

int match_by_content(PyObject* text) noexcept {
    // Only ASCII text is compared; an equal length and equal bytes then mean equal content, found
    // without running any Python code.
    if (!PyUnicode_IS_ASCII(text)) return -1;
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    const void* data = PyUnicode_DATA(text);
    for (int k = 0; k < kKeyCount; ++k) {
        PyObject* ours = key_object(static_cast<Key>(k));
        if (PyUnicode_GET_LENGTH(ours) == length &&
            std::memcmp(PyUnicode_DATA(ours), data, static_cast<std::size_t>(length)) == 0) {
            return k;
        }
    }
    return -1;
}

namespace {

// Which of our interned key strings `key` is (-1 for none).
int our_key(PyObject* key) noexcept {
    PyObject* const* const ours = key_objects();
    for (int k = 0; k < kKeyCount; ++k) {
        if (key == ours[k]) return k;
    }
    return -1;
}

}  // namespace

int KeyOrder::resolve(int position, PyObject* key) noexcept {
    // An interned key at an unexpected position becomes that position's expectation, so the next
    // item built the same way matches at once.
    if (const int k = our_key(key); k >= 0) {
        at[position] = static_cast<std::uint8_t>(k);
        return k;
    }
    const int known = other(position, key);
    if (known >= 0) return known;  // a key string met before at this position
    // Comparing any other kind of key with ours may run Python code (a str subclass's
    // __eq__): leave such an item to plain lookups.
    if (!PyUnicode_CheckExact(key)) return kStop;
    const int found = match_by_content(key);
    if (found < 0) return kNotOurs;
    // Replaces whatever was remembered at this position: json.loads output that reuses one "bits"
    // object per document is matched by content here once, then by other() for every later item.
    remember_other(position, key, found);
    return found;
}

PyObject* key_object(Key key) noexcept {
    const py::RecipeKeys& keys = py::recipe_keys();
    switch (key) {
        case kName: return keys.name;
        case kEncoding: return keys.encoding;
        case kBits: return keys.bits;
        case kByteOrder: return keys.byte_order;
        case kReverseBits: return keys.reverse_bits;
        case kOffsetBits: return keys.offset_bits;
        case kValue: return keys.value;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

PyObject* const* key_objects() noexcept {
    // Filled on the first call, which comes after module initialisation created the keys.
    static PyObject* const* const table = [] {
        static PyObject* keys[kKeyCount];
        for (int k = 0; k < kKeyCount; ++k) keys[k] = key_object(static_cast<Key>(k));
        return keys;
    }();
    return table;
}

bool walk_plain_item(PyObject* item, PyObject* (&values)[kKeyCount]) noexcept {
    if (!PyDict_CheckExact(item)) return false;
    // Cleared first so absent keys read as null; on a false return the array may be partly filled
    // and must not be used.
    for (PyObject*& value : values) value = nullptr;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    for (Py_ssize_t left = PyDict_GET_SIZE(item);
         left > 0 && PyDict_Next(item, &position, &key, &value); --left) {
        if (!PyUnicode_CheckExact(key) || !plain_value(value)) return false;
        int found = our_key(key);
        if (found < 0) found = match_by_content(key);
        if (found >= 0) values[found] = value;
    }
    return true;
}

bool read_plain_item(PyObject* item, PlainItem& out) {
    PyObject* keys[kKeyCount];
    if (!walk_plain_item(item, keys)) return false;
    out.name = keys[kName];
    out.encoding = keys[kEncoding];
    out.byte_order = keys[kByteOrder];
    out.value = keys[kValue];
    PyObject* const bits = keys[kBits];
    PyObject* const reverse = keys[kReverseBits];
    PyObject* const offset = keys[kOffsetBits];
    // Required: name, encoding, bits, byte_order and a reverse_bits of exactly True or False;
    // value and offset_bits may be absent.
    if (out.name == nullptr || out.encoding == nullptr || bits == nullptr ||
        out.byte_order == nullptr || (reverse != Py_True && reverse != Py_False)) {
        return false;
    }
    out.reverse = reverse == Py_True;
    // Scratch for the conversions, which only validate the texts; the str objects themselves are
    // what `out` keeps.
    codec::TextView text;
    std::uint64_t at = 0;
    if (!PyUnicode_Check(out.name) || !py::to_text(out.name, text) ||
        !PyUnicode_Check(out.encoding) || !py::to_text(out.encoding, text) ||
        !PyLong_Check(bits) || !py::to_u32(bits, out.bits) || !PyUnicode_Check(out.byte_order) ||
        !py::to_text(out.byte_order, text) ||
        (offset != nullptr && (!PyLong_Check(offset) || !py::to_u64(offset, at)))) {
        return false;
    }
    if (offset != nullptr) {
        out.offset = at;
    } else {
        out.offset.reset();
    }
    return true;
}

namespace {

// A text that is resolved (as a byte order or an encoding name) and used as a result key
// without running any Python code: an exact str of ASCII characters.
inline bool plain_text(PyObject* obj) noexcept {
    return obj != nullptr && PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj);
}

// A non-negative int held in a single digit, which converts without running Python code and
// without failing.
inline bool small_count(PyObject* obj, std::uint64_t& out) noexcept {
    long long small;
    // Rejects negatives as well as values held in more than one digit.
    if (obj == nullptr || !py::detail::compact_value(obj, small) || small < 0) return false;
    out = static_cast<std::uint64_t>(small);
    return true;
}

}  // namespace

bool read_walked_item(const ItemReader& reader, const Epoch& epoch, Item& item) noexcept {
    // Valid only while the walk is fresh; the item's `value`, if any, is not read here.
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

bool missing_key(Key key) {
    py::raise(codec::key_error(std::string("Recipe missing required field: '") +
                               PyUnicode_AsUTF8(key_object(key)) + "'"));
    return false;
}

// Returns 1, 0 or -1 as ItemReader::get does; the dict comparison may run Python code, which get()
// has already counted on the epoch.
int ItemReader::lookup(Key key, py::Ref& out) const {
    return PyDict_GetItemRef(item_, key_object(key), out.out());
}

}  // namespace bitloom::packet
