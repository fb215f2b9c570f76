// The one pack runner of the field program, with Python values: Layout.pack and the recipe
// cache of pack_parameters write their fields through it.
//
// A field's value goes into a record by the first way that takes it:
//   - the one-word write of its word plan (PackWord): a small int or an exact float for an
//     unsigned, two's complement or IEEE 754 field that lies in one 8-byte word of the record,
//     OR-ed into a record that is cleared there, or merged into one that is not;
//   - the commonest values converted inline (quick_number, or an ASCII str for a text field
//     that holds it) and written by the bit mechanics;
//   - the caller's own conversion, which words its errors (its policy):
//       policy.general(i, f, value, record, size)  1 written, 0 given up (nothing raised),
//                                                  -1 with the exception set.
// None of the first two runs Python code.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bits/program.hpp"
#include "capi/kinds.hpp"
#include "codec/bcd.hpp"
#include "codec/ieee754.hpp"
#include "codec/narrow.hpp"

namespace bitloom::run {

using bits::Field;
using bits::Program;

// The values a field's one-word write takes.
enum class Direct : std::uint8_t { None, Unsigned, TwosComplement, F16, F32, F64 };

// The one-word write of a field: its field value, shifted left by `shift`, stands in the
// big-endian word at byte `index` of the record.
struct PackWord {
    Direct how = Direct::None;
    std::uint8_t shift = 0;  // 64 - offset % 8 - w
    std::uint64_t index = 0;
    std::uint64_t mask = 0;  // the low w bits
    std::int64_t min = 0;    // the values taken (Unsigned: 0 to max as unsigned)
    std::int64_t max = 0;
};

// The word plan of a field of a program: Direct::None unless the field is big-endian, not
// bit-reversed, lies in one word inside the record, and no field shares a bit with another.
PackWord pack_word(const Program& program, const Field& f) noexcept;

// The field value (before bit and byte order) of the commonest values, read without running
// Python code: a small int in range for an unsigned, two's complement or unsigned packed BCD
// field, an exact float for an IEEE 754 field of up to 64 bits (binary16 and binary32 narrowed
// to binary32 first, as both entries do). False for any other value.
[[gnu::always_inline]] inline bool quick_number(const Field& f, PyObject* value,
                                                std::uint64_t& field) noexcept {
    long long small;
    switch (f.codec) {
        case bits::Codec::Unsigned:
            if (py::detail::compact_value(value, small) && small >= 0 &&
                static_cast<std::uint64_t>(small) <= f.umax) [[likely]] {
                field = static_cast<std::uint64_t>(small);
                return true;
            }
            return false;
        case bits::Codec::TwosComplement:
            if (py::detail::compact_value(value, small) && small >= f.imin && small <= f.imax)
                [[likely]] {
                field = static_cast<std::uint64_t>(small);
                return true;
            }
            return false;
        case bits::Codec::F16:
        case bits::Codec::F32:
        case bits::Codec::F64:
            if (PyFloat_CheckExact(value)) [[likely]] {
                const double number = PyFloat_AS_DOUBLE(value);
                field = f.codec == bits::Codec::F64
                            ? codec::encode_ieee754_f64(number)
                        : f.codec == bits::Codec::F32
                            ? codec::encode_ieee754_f32(codec::narrow_to_f32(number))
                            : codec::encode_ieee754_f16(codec::narrow_to_f32(number));
                return true;
            }
            return false;
        case bits::Codec::PackedBcd:
            if (py::detail::compact_value(value, small) && small >= 0 &&
                static_cast<std::uint64_t>(small) <= f.umax) [[likely]] {
                field = codec::packed_bcd_field(static_cast<std::uint64_t>(small));
                return true;
            }
            return false;
        default: return false;
    }
}

namespace detail {

// The one-word write, when the word plan takes the value. With `kCleared` the record's bits
// of the field are zero and the field value is OR-ed in; otherwise it is merged.
template <bool kCleared>
[[gnu::always_inline]] inline bool put_word(const PackWord& word, PyObject* value,
                                            std::uint8_t* record) noexcept {
    std::uint64_t field = 0;
    long long small;
    switch (word.how) {
        case Direct::None: return false;
        case Direct::Unsigned:
            // word.max holds the field's largest value as unsigned bits (-1 for 64 bits).
            if (!py::detail::compact_value(value, small) || small < 0 ||
                static_cast<std::uint64_t>(small) > static_cast<std::uint64_t>(word.max)) {
                return false;
            }
            field = static_cast<std::uint64_t>(small);
            break;
        case Direct::TwosComplement:
            if (!py::detail::compact_value(value, small) || small < word.min || small > word.max) {
                return false;
            }
            field = static_cast<std::uint64_t>(small) & word.mask;
            break;
        case Direct::F16:
        case Direct::F32:
        case Direct::F64: {
            if (!PyFloat_CheckExact(value)) return false;
            const double number = PyFloat_AS_DOUBLE(value);
            field = word.how == Direct::F64 ? codec::encode_ieee754_f64(number)
                    : word.how == Direct::F32
                        ? codec::encode_ieee754_f32(codec::narrow_to_f32(number))
                        : codec::encode_ieee754_f16(codec::narrow_to_f32(number));
            break;
        }
    }
    std::uint8_t* at = record + word.index;
    if constexpr (kCleared) {
        bits::or_be64(at, field << word.shift);
    } else {
        const std::uint64_t mask = word.mask << word.shift;
        bits::store_be64(at, (bits::load_be64(at) & ~mask) | field << word.shift);
    }
    return true;
}

}  // namespace detail

// Writes field i's value into the record (`size` bytes, holding the field), by the first way
// that takes it (see the top of this file): 1 written, 0 the policy gave up, -1 with the
// exception set. With `kCleared` the record's bits of every field with a word plan are zero.
template <bool kCleared, class Policy>
[[gnu::always_inline]] inline int put(const Field& f, const PackWord& word, std::size_t i,
                                      PyObject* value, std::uint8_t* record, std::uint64_t size,
                                      Policy& policy) {
    if (detail::put_word<kCleared>(word, value, record)) [[likely]] return 1;
    std::uint64_t field;
    if (quick_number(f, value, field)) [[likely]] {
        bits::put_value(f, record, size, field);
        return 1;
    }
    // An ASCII str that fits, in a form where it is its own encoding.
    if (f.codec == bits::Codec::Text && PyUnicode_CheckExact(value) &&
        PyUnicode_IS_ASCII(value) && codec::ascii_is_own(f.form) &&
        static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)) <= f.bits / 8) [[likely]] {
        bits::put_bytes(f, record, size, PyUnicode_1BYTE_DATA(value),
                          static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)));
        return 1;
    }
    return policy.general(i, f, value, record, size);
}

// What a program packed again and again keeps between calls: its word plans, the value of
// each field (borrowed), and, where no two fields share a bit and the record is small, the
// record made last with which of its fields still hold their value: a call starts from a copy
// of it and writes only the others.
class Packer {
public:
    // Records up to this size are kept.
    static constexpr std::uint64_t kKeptBytes = 256;

    // Lays out the word plans and forgets the last record. False when out of memory.
    bool start(const Program& program) noexcept;
    void clear() noexcept;
    // Field i takes a new value, borrowed: the caller keeps it alive while it is used.
    void set_value(std::size_t i, PyObject* value) noexcept {
        values[i] = value;
        stale += written[i];
        written[i] = 0;
    }

    std::vector<PackWord> words;
    std::vector<PyObject*> values;
    std::vector<std::uint8_t> written;  // the last record holds field i's current value
    std::vector<std::uint8_t> last;
    std::size_t stale = 0;  // fields whose value the last record does not hold (at most)
    bool reuse = false;
    bool have_last = false;
};

// Packs the program's fields from the packer's values into a new bytes object of
// program.size_bytes bytes; nullptr when the policy gave up or failed (with its exception set
// when it failed). A failure forgets the last record, whose fields may no longer match.
template <class Policy>
PyObject* pack(const Program& program, Packer& state, Policy& policy) {
    const std::uint64_t size = program.size_bytes;
    PyObject* packet = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (packet == nullptr) return nullptr;
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(packet));
    const bool from_last = state.reuse && state.have_last;
    state.have_last = false;
    const std::size_t count = program.fields.size();
    const Field* fields = program.fields.data();
    int outcome = 1;
    if (from_last) {
        std::memcpy(data, state.last.data(), static_cast<std::size_t>(size));
        if (state.stale != 0) {
            for (std::size_t i = 0; i < count && outcome > 0; ++i) {
                if (state.written[i]) continue;
                outcome =
                    put<false>(fields[i], state.words[i], i, state.values[i], data, size, policy);
                state.written[i] = 1;
            }
        }
    } else {
        std::memset(data, 0, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < count && outcome > 0; ++i) {
            outcome = put<true>(fields[i], state.words[i], i, state.values[i], data, size, policy);
            state.written[i] = 1;
        }
    }
    if (outcome <= 0) [[unlikely]] {
        Py_DECREF(packet);  // an exact bytes object: releasing it runs no Python code
        return nullptr;
    }
    state.stale = 0;
    if (state.reuse) {
        std::memcpy(state.last.data(), data, static_cast<std::size_t>(size));
        state.have_last = true;
    }
    return packet;
}

}  // namespace bitloom::run
