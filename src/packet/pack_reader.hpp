// Reading the keys of packing recipe items.
//
// Every key is read afresh when the builder needs it, so an item that Python code changes during
// the call is seen as it is at that moment. Python code can run only inside a few conversions
// (a value's __index__ or __float__, a custom byte sequence, a text codec); the builder reports
// each such moment to its Epoch before it happens. Between two such moments no item can change,
// so the reader may take all of an item's keys in one walk over the dict's own storage and hand
// them out until the next moment; after it, keys are looked up one by one again. What the
// builder sees is the same either way; only the number of dict probes differs.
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
struct KeyOrder {
    static constexpr int kPositions = 8;
    std::uint8_t at[kPositions] = {kName, kEncoding, kBits, kValue, kByteOrder, kReverseBits,
                                   kOffsetBits, kName};
    // Key strings equal to ours but not ours (as json.loads makes them, one object per key
    // for a whole document), by position, with the key each one is.
    py::Ref other[kPositions];
    std::uint8_t other_is[kPositions] = {};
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

    // The value under `key` as a new reference: 1 when present, 0 when absent, -1 with an
    // exception set.
    int get(Key key, const Epoch& epoch, py::Ref& out) const {
        if (walked_ == epoch.now()) [[likely]] {
            PyObject* value = values_[key];
            if (value == nullptr) return 0;
            out = py::Ref::borrow(value);
            return 1;
        }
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
