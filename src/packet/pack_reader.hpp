// Reading the keys of packing recipe items.
//
// Every key is read afresh when the builder needs it, so an item that Python code changes during
// the call is seen as it is at that moment. Python code can run inside the conversions (a
// value's __index__ or __float__, a custom byte sequence, a text codec) and inside a dict lookup
// itself: a lookup compares the key with every stored key of the same hash, and a stored key
// that is not an exact str compares by its own __eq__, which may change or free any item (and
// which may let another thread run and do so). The builder reports each such moment to its
// Epoch before it happens. Between two such moments no item can change, so the reader may take
// all of an item's keys in one walk over the dict's own storage and hand them out until the
// next moment; after it, keys are looked up one by one again, each lookup being such a moment.
// What the builder sees is the same either way; only the number of dict probes differs.
#pragma once

#include <Python.h>

#include <cstdint>

#include "python/ref.hpp"

namespace bitloom::packet {

// The keys of a packing recipe item, in the order the builder reads them.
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
        for (int i = 0; i < kPositions; ++i) {
            if ((other_set_ >> i & 1) != 0) Py_DECREF(other_[i]);
        }
    }

    std::uint8_t at[kPositions] = {kName, kEncoding, kBits, kValue, kByteOrder, kReverseBits,
                                   kOffsetBits, kName};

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

private:
    PyObject* other_[kPositions];  // owned where other_set_ has the position's bit
    std::uint8_t other_is_[kPositions];
    std::uint8_t other_set_ = 0;
};

class ItemReader {
public:
    // Starts reading `item`, a dict (or dict subclass).
    void open(PyObject* item, const Epoch& epoch, KeyOrder& order) noexcept;
    // Whether the walk taken by open() is still what a lookup would find.
    [[nodiscard]] bool fresh(const Epoch& epoch) const noexcept {
        return walked_ == epoch.now();
    }
    [[nodiscard]] PyObject* item() const noexcept { return item_; }

    // The value under `key` while the walk is fresh, borrowed from the dict: valid only until
    // Python code may run. Null when the walk is not fresh or the key is absent.
    [[nodiscard]] PyObject* walked(Key key, const Epoch& epoch) const noexcept {
        return walked_ == epoch.now() ? values_[key] : nullptr;
    }

    // The value under `key` as a new reference: 1 when present, 0 when absent, -1 with an
    // exception set. Without a fresh walk the key is looked up in the dict, which may run
    // Python code (see above): the epoch moves on first, so that no walk survives it.
    int get(Key key, Epoch& epoch, py::Ref& out) const {
        if (walked_ == epoch.now()) [[likely]] {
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

    // Left uninitialised until open(): a call keeps a few dozen readers on its stack.
    PyObject* item_;
    PyObject* values_[kKeyCount];  // borrowed from the dict while the walk is fresh
    std::uint64_t walked_;         // the epoch of the walk; 0: no usable walk
};

// The interned key strings in Key order, created once per process.
PyObject* key_object(Key key) noexcept;

}  // namespace bitloom::packet
