// The one unpack runner of the field program, with Python values: Layout.unpack and the
// recipe cache of unpack_parameters run their programs through it.
//
// A program's Unpacker keeps a template dict of the field keys, in field order, to the values
// decoded last, and for each field the raw bits those values came from (a memo) and its word
// plan. A call reads each field's raw bits (one word load where the plan allows), passes over a
// field whose bits equal its memo, decodes the others into the template, and returns a copy of
// the template. The caller words failures (its error policy) through a Fail object:
//   fail.codec(i, error)  the bits of field i are no value of its format; returns nullptr
//   fail.text(i)          decoding field i's text raised the pending exception; returns nullptr
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bits/program.hpp"
#include "codec/error.hpp"
#include "codec/text/text.hpp"

namespace bitloom::run {

using bits::Field;
using bits::Program;
using bits::u128;
using bits::ValueKind;

// What unpack remembers of a field between calls.
struct Memo {
    u128 raw = 0;        // the field's raw bits, as read
    bool valid = false;  // the template holds the value decoded from `raw`
    bool number = false;  // a number of at most 64 raw bits, decoded from them alone
};

class Unpacker {
public:
    Unpacker() = default;
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;
    ~Unpacker() { clear(); }

    // Takes `result`, a dict of the program's field keys (in field order) to None, which it owns
    // from now on, forgets every memo and lays out the word plans. False when out of memory.
    bool start(PyObject* result, const Program& program) noexcept;
    // Lays out the word plans again after the fields moved; the memos stay (they hold raw bits,
    // whatever their place).
    void place(const Program& program) noexcept;
    // Releases the template. Its values are exact int, float, str or bytes (or None), whose
    // release runs no Python code.
    void clear() noexcept;

    PyObject* result = nullptr;  // the template, owned
    std::vector<Memo> memo;
    std::vector<bits::WordPlan> words;
};

// Whether a field's value is a number decoded from at most 64 raw bits alone.
inline bool decodes_from_word(const Field& f) noexcept {
    return bits::read_width(f) <= 64 && (f.kind == ValueKind::UInt ||
                                           f.kind == ValueKind::Int || f.kind == ValueKind::Float);
}

// The value of one field as a new reference, or nullptr with the exception set; bits that are
// no value of the field's format raise that codec error as its kind. For a caller that reads a
// field once.
PyObject* decode_field(const Field& f, const std::uint8_t* record, std::uint64_t avail);

// Why decode_object failed.
enum class Failure : std::uint8_t { Other, Codec, Text };

// The value of a field as a new reference, or nullptr with `why` set (with the exception set
// unless why is Codec).
PyObject* decode_object(const Field& f, const std::uint8_t* record, std::uint64_t avail,
                        Failure& why);

// The text of the packet functions' text field: its `count` bytes from `field` on, reversed for
// byte order little, decoded in `form` (ISO-8859-1 inline), padding included.
PyObject* decode_whole_bytes_text(codec::TextForm form, const std::uint8_t* field,
                                  std::size_t count, bool little);

namespace detail {

// Stores `value` (a new reference, or nullptr when making it failed) under the key of field i,
// decoded from `raw`; a value of a field too wide to compare is not remembered.
[[gnu::always_inline]] inline bool store(Unpacker& state, PyObject* key, std::size_t i,
                                         PyObject* value, u128 raw, bool cacheable) {
    if (value == nullptr) return false;
    Memo& last = state.memo[i];
    last.raw = raw;
    // Replacing the value of an exact str key runs no Python code: the old value is None, an
    // int, float, str or bytes.
    last.valid = false;
    const int set = PyDict_SetItem(state.result, key, value);
    Py_DECREF(value);
    if (set < 0) return false;
    last.valid = cacheable;
    return true;
}

// The value of a number field from its field value (bits::unorder's) as a new reference, or
// nullptr; `decoded` false (and nullptr) when the bits are no value of its format.
[[gnu::always_inline]] inline PyObject* number_object(const Field& f, std::uint64_t v,
                                                      bool& decoded) {
    if (f.kind == ValueKind::UInt) return PyLong_FromUnsignedLongLong(v);
    if (f.kind == ValueKind::Int) {
        std::int64_t number = 0;
        decoded = bits::decode_value(f, v, number);
        return decoded ? PyLong_FromLongLong(number) : nullptr;
    }
    double number = 0;
    decoded = bits::decode_value(f, v, number);
    return decoded ? PyFloat_FromDouble(number) : nullptr;
}

// Decodes a number field from its raw bits into the template.
template <class Fail>
[[gnu::always_inline]] inline bool store_number(Unpacker& state, PyObject* key, std::size_t i,
                                                const Field& f, std::uint64_t raw,
                                                const std::uint8_t* record, std::uint64_t avail,
                                                Fail& fail) {
    bool decoded = true;
    PyObject* value = number_object(f, bits::unorder(f, raw), decoded);
    if (!decoded) [[unlikely]] {
        fail.codec(i, bits::decode_error(f, record, avail));
        return false;
    }
    return store(state, key, i, value, raw, true);
}

// Decodes field i into the template unless its raw bits are those decoded last.
template <class Fail>
[[gnu::always_inline]] inline bool refresh(Unpacker& state, PyObject* key, std::size_t i,
                                           const Field& f, const std::uint8_t* record,
                                           std::uint64_t avail, Fail& fail) {
    const Memo& last = state.memo[i];
    const std::uint32_t width = bits::read_width(f);
    if (last.number) [[likely]] {
        const std::uint64_t raw =
            bits::read_bits(record, avail, f.offset, width) & state.words[i].keep;
        if (last.valid && last.raw == raw) [[likely]] return true;
        return store_number(state, key, i, f, raw, record, avail, fail);
    }
    // Fields too wide to compare are decoded every time.
    const bool cacheable = width <= bits::kMaxNumberBits;
    u128 raw = 0;
    if (cacheable) {
        raw = bits::read_bits128(record, avail, f.offset, width);
        if (last.valid && last.raw == raw) return true;
    }
    Failure why = Failure::Other;
    PyObject* value = decode_object(f, record, avail, why);
    if (value == nullptr) {
        if (why == Failure::Codec) fail.codec(i, bits::decode_error(f, record, avail));
        if (why == Failure::Text) fail.text(i);
        return false;
    }
    return store(state, key, i, value, raw, cacheable);
}

}  // namespace detail

// Runs the program on the record at `record` (`avail` bytes readable from it, at least the
// program's size), its fields moved by `shift` bits (below 8): a new dict of every field's
// value under keys[i], or nullptr with the exception set (by `fail` where it words it).
template <class Fail>
PyObject* unpack(const Program& program, Unpacker& state, PyObject* const* keys,
                 const std::uint8_t* record, std::uint64_t avail, unsigned shift, Fail& fail) {
    const std::size_t count = program.fields.size();
    const Field* fields = program.fields.data();
    if (shift == 0) [[likely]] {
        // A field whose word lies inside the buffer and whose bits are those decoded last is
        // passed over after one load.
        const bits::WordPlan* words = state.words.data();
        const Memo* memo = state.memo.data();
        for (std::size_t i = 0; i < count; ++i) {
            const bits::WordPlan& plan = words[i];
            if (plan.read && plan.index + 8 <= avail) [[likely]] {
                const std::uint64_t raw =
                    (bits::load_be64(record + plan.index) << plan.left >> plan.right) & plan.keep;
                if (memo[i].valid && memo[i].raw == raw) continue;
                if (memo[i].number) {
                    if (!detail::store_number(state, keys[i], i, fields[i], raw, record, avail,
                                              fail)) {
                        return nullptr;
                    }
                    continue;
                }
            }
            if (!detail::refresh(state, keys[i], i, fields[i], record, avail, fail)) return nullptr;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            Field shifted = fields[i];
            shifted.offset += shift;
            if (!detail::refresh(state, keys[i], i, shifted, record, avail, fail)) return nullptr;
        }
    }
    return PyDict_Copy(state.result);
}

}  // namespace bitloom::run
