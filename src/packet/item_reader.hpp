// Reading the keys of recipe items, for both packet directions.
//
// Every key is read afresh when the builder or the recipe processor needs it, so an item that Python code changes during
// the call is seen as it is at that moment. Python code can run inside the conversions (a
// value's __index__ or __float__, a custom byte sequence, a text codec) and inside a dict lookup
// itself: a lookup compares the key with every stored key of the same hash, and a stored key
// that is not an exact str compares by its own __eq__, which may change or free any item (and
// which may let another thread run and do so). The caller reports each such moment to its
// Epoch before it happens. Between two such moments no item can change, so the reader may take
// all of an item's keys in one walk over the dict's own storage and hand them out until the
// next moment; after it, keys are looked up one by one again, each lookup being such a moment.
// What the caller sees is the same either way; only the number of dict probes differs.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include "capi/kinds.hpp"
#include "capi/quiet.hpp"
#include "capi/ref.hpp"

namespace bitloom::packet {

// The keys of a recipe item, in the order the builder reads them (the unpacking direction has
// no `value`).
enum Key : std::uint8_t { kName, kEncoding, kBits, kByteOrder, kReverseBits, kOffsetBits, kValue };
inline constexpr int kKeyCount = 7;

// Counts the moments at which Python code may have run during the call.
class Epoch {
public:
    [[nodiscard]] std::uint64_t now() const noexcept { return now_; }
    void foreign() noexcept { ++now_; }

private:
    std::uint64_t now_ = 1;
};

// The order in which the items of a call have held their keys so far: items of one recipe are
// usually built alike, so the key at each position of a walk is tried first.
class KeyOrder {
public:
    static constexpr int kPositions = 8;

    KeyOrder() = default;
    KeyOrder(const KeyOrder&) = delete;
    KeyOrder& operator=(const KeyOrder&) = delete;
    ~KeyOrder() {
        if (other_set_ == 0) return;
        for (int i = 0; i < kPositions; ++i) {
            if ((other_set_ >> i & 1) != 0) Py_DECREF(other_[i]);
        }
    }

    std::uint8_t at[kPositions] = {kName, kEncoding, kBits, kValue, kByteOrder, kReverseBits,
                                   kOffsetBits, kName};

    // Which key `key`, met at `position` of a walk and not the one `at` expected there, is:
    // one of ours (which `at` then expects), kNotOurs for a key the reader ignores, or kStop
    // for a key that only a lookup may compare with ours.
    static constexpr int kNotOurs = -1;
    static constexpr int kStop = -2;
    int resolve(int position, PyObject* key) noexcept;

private:
    // Key strings equal to ours but not ours (as json.loads makes them, one object per key for
    // a whole document), by position, with the key each one is; -1 when `key` is not the one
    // remembered at `position`.
    [[nodiscard]] int other(int position, PyObject* key) const noexcept {
        if ((other_set_ >> position & 1) == 0 || other_[position] != key) return -1;
        return other_is_[position];
    }
    // Keeps `key`, an exact str (released without running Python code), by reference, so
    // that its identity stays meaningful.
    void remember_other(int position, PyObject* key, int is) noexcept {
        PyObject* old = (other_set_ >> position & 1) != 0 ? other_[position] : nullptr;
        other_[position] = Py_NewRef(key);
        other_is_[position] = static_cast<std::uint8_t>(is);
        other_set_ = static_cast<std::uint8_t>(other_set_ | 1u << position);
        Py_XDECREF(old);
    }

    PyObject* other_[kPositions];  // owned where other_set_ has the position's bit
    std::uint8_t other_is_[kPositions];
    std::uint8_t other_set_ = 0;
};

// The walk of an item is valid from open() until its epoch moves on: no Python code runs in
// between, so the values it borrowed from the dict stay the dict's own. In the build that checks
// it (capi/quiet.hpp), each time the walk is handed out, and when the reader ends with its
// walk still fresh, the dict is compared with what the walk saw.
class ItemReader {
public:
    ItemReader() = default;
    ItemReader(const ItemReader&) = delete;
    ItemReader& operator=(const ItemReader&) = delete;
#ifdef BITLOOM_CHECK_INVARIANTS
    ~ItemReader() {
        if (epoch_ != nullptr && walked_ == epoch_->now()) snapshot_.check(kWhere);
    }
#endif

    // Starts reading `item`, a dict (or dict subclass). Inline: every item of every call opens
    // one.
    inline void open(PyObject* item, const Epoch& epoch, KeyOrder& order) noexcept;
    // The same, with our key strings (key_objects()) fetched once by the caller for a whole
    // recipe.
    inline void open(PyObject* item, const Epoch& epoch, KeyOrder& order,
                     PyObject* const* ours) noexcept;
    // Whether the walk taken by open() is still what a lookup would find.
    [[nodiscard]] bool fresh(const Epoch& epoch) const noexcept { return serves(epoch); }
    [[nodiscard]] PyObject* item() const noexcept { return item_; }

    // The values under every key (indexed by Key, null where absent) while the walk is fresh,
    // borrowed from the dict. Null when it is not fresh.
    [[nodiscard]] PyObject* const* walked_values(const Epoch& epoch) const noexcept {
        return serves(epoch) ? values_ : nullptr;
    }

    // The value under `key` while the walk is fresh, borrowed from the dict. Null when the walk
    // is not fresh or the key is absent.
    [[nodiscard]] PyObject* walked(Key key, const Epoch& epoch) const noexcept {
        return serves(epoch) ? values_[key] : nullptr;
    }

    // The value under `key` as a new reference: 1 when present, 0 when absent, -1 with an
    // exception set. Without a fresh walk the key is looked up in the dict, which may run
    // Python code (see above): the epoch moves on first, so that no walk survives it.
    int get(Key key, Epoch& epoch, py::Ref& out) const {
        if (serves(epoch)) [[likely]] {
            PyObject* value = values_[key];
            if (value == nullptr) return 0;
            out = py::Ref::borrow(value);
            return 1;
        }
        epoch.foreign();
        return lookup(key, out);
    }

private:
    int lookup(Key key, py::Ref& out) const;

    [[nodiscard]] bool serves(const Epoch& epoch) const noexcept {
        if (walked_ != epoch.now()) return false;
#ifdef BITLOOM_CHECK_INVARIANTS
        snapshot_.check(kWhere);
#endif
        return true;
    }

    // Left uninitialised until open(): a call keeps a few dozen readers on its stack.
    PyObject* item_;
    PyObject* values_[kKeyCount];  // borrowed from the dict while the walk is fresh
    std::uint64_t walked_;         // the epoch of the walk; 0: no usable walk
#ifdef BITLOOM_CHECK_INVARIANTS
    static constexpr const char* kWhere = "a recipe item's walk, while fresh";
    const Epoch* epoch_ = nullptr;  // set by a walk that completes
    py::DictSnapshot snapshot_;
#endif
};

// The interned key strings in Key order, created once per process: one by one, and as an array
// indexed by Key.
PyObject* key_object(Key key) noexcept;
PyObject* const* key_objects() noexcept;

// Which key an exact str equals, by content (-1 for none): for key strings that are equal to
// ours but are not the interned objects themselves.
int match_by_content(PyObject* text) noexcept;

inline void ItemReader::open(PyObject* item, const Epoch& epoch, KeyOrder& order) noexcept {
    open(item, epoch, order, key_objects());
}

inline void ItemReader::open(PyObject* item, const Epoch& epoch, KeyOrder& order,
                             PyObject* const* ours) noexcept {
    item_ = item;
    walked_ = 0;
    for (PyObject*& value : values_) value = nullptr;
    int index = 0;
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    // Stops at the last entry rather than at a further call that finds none.
    for (Py_ssize_t left = PyDict_GET_SIZE(item);
         left > 0 && PyDict_Next(item, &position, &key, &value); --left) {
        const int slot = index < KeyOrder::kPositions ? index : KeyOrder::kPositions - 1;
        ++index;
        int found = order.at[slot];
        if (key != ours[found]) [[unlikely]] {
            found = order.resolve(slot, key);
            if (found == KeyOrder::kStop) return;
            if (found == KeyOrder::kNotOurs) continue;
        }
        values_[found] = value;
    }
    walked_ = epoch.now();
#ifdef BITLOOM_CHECK_INVARIANTS
    epoch_ = &epoch;
    snapshot_ = py::DictSnapshot(item);
#endif
}

// The value types of an item that the recipe cache may compile: converting them and releasing
// them runs no Python code, and none can change in place.
inline bool plain_value(PyObject* obj) noexcept {
    return PyUnicode_CheckExact(obj) || PyLong_CheckExact(obj) || PyFloat_CheckExact(obj) ||
           PyBool_Check(obj);
}

// One walk over an item that the recipe cache may compile: an exact dict whose keys are all
// exact str and whose values are all plain. `values` gets the value under each of our keys
// (null when absent), borrowed from the dict. False for any other item.
bool walk_plain_item(PyObject* item, PyObject* (&values)[kKeyCount]) noexcept;

// The keys of a plain item, every one present where required and passing its conversion, as
// both directions read them; `value` may be absent (null). False, with or without an exception
// set, for any other item. The objects are borrowed from the dict.
struct PlainItem {
    PyObject* name;
    PyObject* encoding;
    PyObject* byte_order;
    PyObject* value;
    std::uint32_t bits;
    bool reverse;
    std::optional<std::uint64_t> offset;
};
bool read_plain_item(PyObject* item, PlainItem& out);

// Conversions that may run Python code are announced to the epoch before they run. An int (or
// int subclass) converts as an integer without running any; a float or an exact int converts
// as a float without running any; True and False are the booleans that run none.
inline void before_integer(Epoch& epoch, PyObject* obj) noexcept {
    if (!PyLong_Check(obj)) epoch.foreign();
}
inline void before_float(Epoch& epoch, PyObject* obj) noexcept {
    if (!PyFloat_Check(obj) && !PyLong_CheckExact(obj)) epoch.foreign();
}
inline void before_bool(Epoch& epoch, PyObject* obj) noexcept {
    if (obj != Py_True && obj != Py_False) epoch.foreign();
}

// KeyError "Recipe missing required field: '<key>'"; returns false.
[[gnu::cold, gnu::noinline]] bool missing_key(Key key);

// The readers of the keys by their kinds. Each returns false with the exception set; a missing
// required key raises missing_key.
[[gnu::always_inline]] inline bool required(const ItemReader& reader, Key key, Epoch& epoch,
                                            py::Ref& out) {
    const int found = reader.get(key, epoch, out);
    if (found > 0) [[likely]] return true;
    return found == 0 ? missing_key(key) : false;
}

// A text key, checked (a str without lone surrogates) but kept as the str itself.
[[gnu::always_inline]] inline bool text_key(const ItemReader& reader, Key key, Epoch& epoch,
                                            py::Ref& out) {
    if (!required(reader, key, epoch, out)) return false;
    if (PyUnicode_CheckExact(out.get()) && PyUnicode_IS_ASCII(out.get())) [[likely]] return true;
    codec::TextView text;
    return py::to_text(out.get(), text);
}

// An int converts without running Python code, so one read from a fresh walk needs no
// reference of its own; nor do True and False.
[[gnu::always_inline]] inline bool u32_key(const ItemReader& reader, Key key, Epoch& epoch,
                                           std::uint32_t& out) {
    PyObject* walked = reader.walked(key, epoch);
    if (walked != nullptr && PyLong_Check(walked)) [[likely]] return py::to_u32(walked, out);
    py::Ref held;
    if (!required(reader, key, epoch, held)) return false;
    before_integer(epoch, held.get());
    return py::to_u32(held.get(), out);
}

[[gnu::always_inline]] inline bool bool_key(const ItemReader& reader, Key key, Epoch& epoch,
                                            bool& out) {
    PyObject* walked = reader.walked(key, epoch);
    if (walked == Py_True || walked == Py_False) [[likely]] {
        out = walked == Py_True;
        return true;
    }
    py::Ref held;
    if (!required(reader, key, epoch, held)) return false;
    before_bool(epoch, held.get());
    return py::to_bool(held.get(), out);
}

// `offset_bits`: absent leaves `out` empty; present (None included) is converted.
[[gnu::always_inline]] inline bool offset_key(const ItemReader& reader, Epoch& epoch,
                                              std::optional<std::uint64_t>& out) {
    PyObject* walked = reader.walked(kOffsetBits, epoch);
    if (walked != nullptr && PyLong_Check(walked)) [[likely]] {
        std::uint64_t offset;
        if (!py::to_u64(walked, offset)) return false;
        out = offset;
        return true;
    }
    py::Ref held;
    const int found = reader.get(kOffsetBits, epoch, held);
    if (found <= 0) {
        out.reset();
        return found == 0;
    }
    before_integer(epoch, held.get());
    std::uint64_t offset;
    if (!py::to_u64(held.get(), offset)) return false;
    out = offset;
    return true;
}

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
    py::Ref name;
    py::Ref encoding;
    py::Ref byte_order;
};

// The commonest item, read from its fresh walk alone: texts that are plain, `bits` and
// `offset_bits` (when present) small counts, `reverse_bits` True or False. Reading it raises
// nothing; where the walk stays fresh until the item is done (the unpacking direction:
// resolving plain texts, decoding, storing under an exact str key), the texts need no
// references of their own: the item's dict holds them for as long as they are used. False for
// any other item, which the general reading then reads from the start.
bool read_walked_item(const ItemReader& reader, const Epoch& epoch, Item& item) noexcept;

// The keys of one item in their reading order; the first failure stops. The walk taken by
// open() serves while fresh; keys are looked up one by one after that. `sized`, when given,
// holds the item's `bits` and `offset_bits` as a first pass converted them from this same walk:
// while the walk is still fresh they are taken from there. Inline: the packing direction reads
// every item this way.
[[gnu::always_inline]] inline bool read_item(const ItemReader& reader, Epoch& epoch, Item& item,
                                             ItemTexts& texts, const Item* sized = nullptr) {
    if (!text_key(reader, kName, epoch, texts.name) ||
        !text_key(reader, kEncoding, epoch, texts.encoding)) {
        return false;
    }
    if (sized != nullptr && reader.fresh(epoch)) {
        item.bits = sized->bits;
    } else if (!u32_key(reader, kBits, epoch, item.bits)) {
        return false;
    }
    if (!text_key(reader, kByteOrder, epoch, texts.byte_order) ||
        !bool_key(reader, kReverseBits, epoch, item.reverse_bits)) {
        return false;
    }
    // The conversion of reverse_bits may have run Python code.
    if (sized != nullptr && reader.fresh(epoch)) {
        item.offset_bits = sized->offset_bits;
    } else if (!offset_key(reader, epoch, item.offset_bits)) {
        return false;
    }
    item.name = texts.name.get();
    item.encoding = texts.encoding.get();
    item.byte_order = texts.byte_order.get();
    return true;
}

}  // namespace bitloom::packet
