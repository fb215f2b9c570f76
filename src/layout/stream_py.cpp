// The Python side of the packet stream passes (stream/): framing, dispatch, check fields and
// the cursor walk over variable-size fields, the private functions bitloom_layout._stream and
// _variable drive. The buffer is held through its view for the whole call and each pass runs
// with the interpreter lock released.

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <cstdlib>
#include <memory>
#include <type_traits>
#include <vector>

#include "layout/held.hpp"
#include "layout/parts.hpp"
#include "capi/errors.hpp"
#include "capi/ref.hpp"
#include "stream/check.hpp"
#include "stream/decode.hpp"
#include "stream/dispatch.hpp"
#include "stream/framing.hpp"
#include "stream/variable.hpp"

namespace bitloom::layout {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;
namespace {

using py::Ref;

// A vector of numbers as a bytearray in native byte order: NumPy's frombuffer makes a writable
// array of it without copying.
template <class T>
PyObject* as_bytes(const std::vector<T>& values) {
    return PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                         static_cast<Py_ssize_t>(values.size() * sizeof(T)));
}

// A vector handed over to a 1-D NumPy array without a copy: the array's base is a capsule that
// owns the vector and frees it with the array.
template <class T>
PyObject* adopt(std::vector<T>&& values, int type) {
    auto* held = new std::vector<T>(std::move(values));
    if (held->capacity() == 0) held->reserve(1);  // an empty array still points at memory
    PyObject* capsule = PyCapsule_New(held, nullptr, [](PyObject* object) {
        delete static_cast<std::vector<T>*>(PyCapsule_GetPointer(object, nullptr));
    });
    if (capsule == nullptr) {
        delete held;
        return nullptr;
    }
    npy_intp length = static_cast<npy_intp>(held->size());
    PyObject* array = PyArray_SimpleNewFromData(1, &length, type, held->data());
    if (array == nullptr || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_XDECREF(array);
        Py_DECREF(capsule);
        return nullptr;
    }
    return array;
}

// The NumPy type of a column's elements (native byte order); uint8 for the rows of bytes.
int numpy_type(Element e) noexcept {
    switch (e) {
        case Element::U8: return NPY_UINT8;
        case Element::U16: return NPY_UINT16;
        case Element::U32: return NPY_UINT32;
        case Element::U64: return NPY_UINT64;
        case Element::I8: return NPY_INT8;
        case Element::I16: return NPY_INT16;
        case Element::I32: return NPY_INT32;
        case Element::I64: return NPY_INT64;
        case Element::F16: return NPY_HALF;
        case Element::F32: return NPY_FLOAT32;
        case Element::F64: return NPY_FLOAT64;
        case Element::Bytes:
        case Element::Text: break;
    }
    return NPY_UINT8;
}

// Bytes of the decoding pass handed over to a NumPy array without a copy: `rows` elements of
// `type`, or with `width` a 2-D array of `rows` rows of `width` uint8. The array's base is a
// capsule that frees them.
PyObject* adopt_bytes(stream::ColumnBytes& bytes, std::uint64_t rows, int type = NPY_UINT8, std::uint64_t width = 0) {
    if (bytes.data() == nullptr) bytes.resize(0);  // a column of no rows still points at memory
    PyObject* capsule = PyCapsule_New(bytes.data(), nullptr, [](PyObject* object) {
        std::free(PyCapsule_GetPointer(object, nullptr));
    });
    if (capsule == nullptr) return nullptr;
    bytes.release();
    void* data = PyCapsule_GetPointer(capsule, nullptr);
    npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(width)};
    PyObject* array = PyArray_SimpleNewFromData(width ? 2 : 1, shape, type, data);
    if (array == nullptr || PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_XDECREF(array);
        Py_DECREF(capsule);
        return nullptr;
    }
    return array;
}

// The columns the dispatch pass decodes a type's packets into, from its entry of `decoders`:
// None (the type is decoded apart), or its Layout, of no text field. False with the exception
// set.
bool read_decoder(PyObject* entry, std::size_t k, const stream::TypeTest& test, stream::TypeColumns& type) {
    if (entry == Py_None) return true;
    const Program* program = program_of(entry);
    if (program == nullptr) {
        PyErr_Format(PyExc_TypeError, "decoder %zu: expected a Layout or None, not %.200s", k, Py_TYPE(entry)->tp_name);
        return false;
    }
    // A packet of the type has the type's size, which the pass reads it at.
    if (test.min_size != program->size_bytes || test.max_size != program->size_bytes) {
        PyErr_Format(PyExc_ValueError, "decoder %zu: the type's test must take its layout's size only", k);
        return false;
    }
    for (const Field& f : program->fields) {
        const Element e = column_element(f);
        if (e == Element::Text) {
            PyErr_Format(PyExc_ValueError, "decoder %zu: text columns are decoded apart", k);
            return false;
        }
        const std::uint64_t row = row_elements(f, e) * element_size(e);
        if (row == 0) continue;  // rows of no bytes: nothing to decode
        type.columns.push_back({&f, e, nullptr});
        type.row_bytes.push_back(row);
    }
    type.bytes.resize(type.columns.size());
    type.decoded = true;
    type.record_bytes = program->size_bytes;
    return true;
}

// A decoded type's entry of _frame_types' result: (rows, stopped, offsets, columns), the offsets
// as a uint64 array and each column as unpack_many makes it (its elements' type, a 2-D uint8
// array for rows of bytes), in field order (a field whose rows have no bytes has none; a type
// of no rows, none at all).
PyObject* decoded_tuple(stream::TypeColumns& type) {
    Ref typed{adopt_bytes(type.offsets, type.rows, NPY_UINT64)};
    if (!typed) return nullptr;
    // A type without packets (most of a mission's types, in a batch) hands over no columns: its
    // table is made of the layout's empty columns.
    const std::size_t handed = type.rows ? type.columns.size() : 0;
    Ref columns{PyTuple_New(static_cast<Py_ssize_t>(handed))};
    if (!columns) return nullptr;
    for (std::size_t j = 0; j < handed; ++j) {
        const Element e = type.columns[j].element;
        PyObject* column = adopt_bytes(type.bytes[j], type.rows, numpy_type(e),
                                       e == Element::Bytes ? type.row_bytes[j] : 0);
        if (column == nullptr) return nullptr;
        PyTuple_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(j), column);
    }
    return Py_BuildValue("(KOOO)", static_cast<unsigned long long>(type.rows), type.stopped ? Py_True : Py_False,
                         typed.get(), columns.get());
}

// Copies a buffer of 8-byte integers (uint64 or int64 as NumPy exports them) into `out`: the
// copy is what the pass reads, so a change to the buffer from another thread cannot move a read
// out of bounds. `what` names it in the TypeError of any other buffer.
template <class T>
bool copy_words(PyObject* object, const char* what, std::vector<T>& out) {
    static_assert(sizeof(T) == 8);
    Buffer held;
    if (!held.get(object, 0, what)) return false;
    const char* format = held.view().format;
    const std::size_t length = format == nullptr ? 0 : std::strlen(format);
    const char code = length ? format[length - 1] : '\0';
    const bool fits = std::is_signed_v<T> ? (code == 'q' || code == 'l') : (code == 'Q' || code == 'L');
    if (held.view().itemsize != 8 || !fits) {
        PyErr_Format(PyExc_TypeError, "%s must be a buffer of %s", what, std::is_signed_v<T> ? "int64" : "uint64");
        return false;
    }
    out.resize(held.size() / 8);
    if (!out.empty()) std::memcpy(out.data(), held.data(), held.size());
    return true;
}

// The arguments (buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale,
// bias) that every framing entry begins with.
struct FramingArgs {
    PyObject* source = nullptr;
    unsigned long long prefix = 0, suffix = 0;
    unsigned int header_bytes = 0, length_offset_bits = 0, length_bits = 0;
    long long scale = 0, bias = 0;

    // The framing, or false with ValueError set when it is unusable.
    bool framing(stream::Framing& out) const {
        out = {prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias};
        if (const std::string error = stream::framing_error(out); !error.empty()) {
            PyErr_Format(PyExc_ValueError, "unusable framing: %s", error.c_str());
            return false;
        }
        return true;
    }
};

// The frames as (offsets, sizes, heads, tail): offsets and sizes as NumPy arrays of uint64, heads
// (each packet's first 4 bytes, big-endian) as one of uint32, all handed over without a copy;
// tail None, or
// (kind, offset, available, needed, value, length_known) with kind "truncated" or "bad length".
PyObject* frames_tuple(stream::Frames&& frames) {
    Ref offsets{adopt(std::move(frames.offsets), NPY_UINT64)};
    if (!offsets) return nullptr;
    Ref sizes{adopt(std::move(frames.sizes), NPY_UINT64)};
    if (!sizes) return nullptr;
    Ref heads{adopt(std::move(frames.heads), NPY_UINT32)};
    if (!heads) return nullptr;
    const stream::Tail& t = frames.tail;
    Ref tail;
    if (t.kind == stream::TailKind::None) {
        tail = Ref::borrow(Py_None);
    } else {
        tail = Ref{Py_BuildValue("(sKKKKO)", t.kind == stream::TailKind::Truncated ? "truncated" : "bad length",
                                 static_cast<unsigned long long>(t.offset),
                                 static_cast<unsigned long long>(t.available),
                                 static_cast<unsigned long long>(t.needed),
                                 static_cast<unsigned long long>(t.value),
                                 t.length_known ? Py_True : Py_False)};
        if (!tail) return nullptr;
    }
    return PyTuple_Pack(4, offsets.get(), sizes.get(), heads.get(), tail.get());
}

// _frame(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias)
//   -> the frames (frames_tuple).
PyObject* frame_entry(PyObject*, PyObject* args) {
    FramingArgs a;
    stream::Framing framing;
    if (!PyArg_ParseTuple(args, "OKKIIILL:_frame", &a.source, &a.prefix, &a.suffix, &a.header_bytes,
                          &a.length_offset_bits, &a.length_bits, &a.scale, &a.bias) ||
        !a.framing(framing)) {
        return nullptr;
    }
    Buffer input;
    if (!input.get(a.source, 0, "buffer")) return py::refused_buffer(a.source);
    return py::guarded([&]() -> PyObject* {
        stream::Frames frames;
        {
            Unlocked unlocked;
            frames = stream::frame(input.data(), input.size(), framing);
        }
        return frames_tuple(std::move(frames));
    });
}

// A type test: (extent, min_size, max_size, never, conditions), each condition
// (offset_bits, bits, kind, low, high, values) with kind 0 (equal to low), 1 (low to high) or
// 2 (one of the values, sorted).
bool read_test(PyObject* described, stream::TypeTest& test) {
    PyObject* conditions;
    int never;
    unsigned long long extent, min_size, max_size;
    if (!PyArg_ParseTuple(described, "KKKpO!", &extent, &min_size, &max_size, &never, &PyTuple_Type, &conditions)) {
        return false;
    }
    test.extent = extent;
    test.min_size = min_size;
    test.max_size = max_size;
    test.never = never != 0;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(conditions); ++i) {
        stream::Condition c;
        unsigned long long offset_bits, low, high;
        unsigned int bits;
        int kind;
        PyObject* values;
        if (!PyArg_ParseTuple(PyTuple_GET_ITEM(conditions, i), "KIiKKO!", &offset_bits, &bits, &kind, &low, &high,
                              &PyTuple_Type, &values)) {
            return false;
        }
        if (bits == 0 || bits > 64 || kind < 0 || kind > 2 || offset_bits > 8 * extent ||
            8 * extent - offset_bits < bits) {
            PyErr_SetString(PyExc_ValueError, "a condition's field must be 1 to 64 bits within the extent");
            return false;
        }
        c = {offset_bits, bits, static_cast<stream::Condition::Kind>(kind), low, high, {}};
        c.values.resize(static_cast<std::size_t>(PyTuple_GET_SIZE(values)));
        for (Py_ssize_t v = 0; v < PyTuple_GET_SIZE(values); ++v) {
            const unsigned long long value = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(values, v));
            if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
            c.values[static_cast<std::size_t>(v)] = value;
        }
        if (!std::is_sorted(c.values.begin(), c.values.end())) {
            PyErr_SetString(PyExc_ValueError, "a condition's values must be sorted");
            return false;
        }
        test.conditions.push_back(std::move(c));
    }
    return true;
}

// _frame_types(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale,
//   bias, tests, counts, decoders=None) -> (frames, chosen, (unmatched, misfit), per type, gap
//   packets, gaps expected): the frames (frames_tuple); each packet's type (int32); the index of
//   each packet of no type (uint64) and the first type whose conditions it meets (int32, -1);
//   per type its packet offsets (uint64), a bytearray per type; for space packets (`counts` a
//   writable buffer of 2048 int32, each APID's last sequence count or -1, updated in place) the
//   index of each packet after a gap (uint64) and the count expected there (uint16). With
//   `decoders` (per type None or its Layout, see read_decoder), the packets of the types with a
//   layout there are decoded in the same pass, each block of the buffer while it is in the
//   cache: their entry is then decoded_tuple's, and the other types' their number of packets.
PyObject* frame_types_entry(PyObject*, PyObject* args) {
    FramingArgs a;
    PyObject* test_tuples;
    PyObject* counts_object;
    PyObject* decoders = Py_None;
    stream::Framing framing;
    if (!PyArg_ParseTuple(args, "OKKIIILLO!O|O:_frame_types", &a.source, &a.prefix, &a.suffix, &a.header_bytes,
                          &a.length_offset_bits, &a.length_bits, &a.scale, &a.bias, &PyTuple_Type, &test_tuples,
                          &counts_object, &decoders) ||
        !a.framing(framing)) {
        return nullptr;
    }
    if (decoders != Py_None &&
        (!PyTuple_Check(decoders) || PyTuple_GET_SIZE(decoders) != PyTuple_GET_SIZE(test_tuples))) {
        PyErr_SetString(PyExc_TypeError, "decoders must be None or a tuple of an entry per type");
        return nullptr;
    }
    return py::guarded([&]() -> PyObject* {
        std::vector<stream::TypeTest> tests(static_cast<std::size_t>(PyTuple_GET_SIZE(test_tuples)));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(test_tuples); ++k) {
            if (!read_test(PyTuple_GET_ITEM(test_tuples, k), tests[static_cast<std::size_t>(k)])) return nullptr;
        }
        Buffer counts_held;
        stream::SequenceCounts counts;
        const bool space_packets = counts_object != Py_None;
        if (space_packets) {
            if (!counts_held.get(counts_object, PyBUF_WRITABLE, "counts")) return nullptr;
            if (counts_held.size() != sizeof counts || counts_held.view().itemsize != 4) {
                PyErr_SetString(PyExc_ValueError, "counts must be a writable buffer of 2048 int32");
                return nullptr;
            }
            std::memcpy(counts.data(), counts_held.data(), sizeof counts);
        }
        const bool collect = decoders == Py_None;
        std::vector<stream::TypeColumns> types(collect ? 0 : tests.size());
        for (std::size_t k = 0; k < types.size(); ++k) {
            if (!read_decoder(PyTuple_GET_ITEM(decoders, static_cast<Py_ssize_t>(k)), k, tests[k], types[k])) {
                return nullptr;
            }
        }
        Buffer input;
        if (!input.get(a.source, 0, "buffer")) return py::refused_buffer(a.source);
        stream::Streamed streamed;
        {
            Unlocked unlocked;
            stream::BlockDecoder decode(input.data(), input.size(), types);
            streamed = stream::frame_types(input.data(), input.size(), framing, tests,
                                           space_packets ? &counts : nullptr, collect, collect ? nullptr : &decode);
        }
        if (space_packets) std::memcpy(counts_held.data(), counts.data(), sizeof counts);
        Ref frames{frames_tuple(std::move(streamed.frames))};
        if (!frames) return nullptr;
        Ref chosen{adopt(std::move(streamed.chosen), NPY_INT32)};
        if (!chosen) return nullptr;
        Ref unmatched{adopt(std::move(streamed.unmatched), NPY_UINT64)};
        if (!unmatched) return nullptr;
        Ref misfit{adopt(std::move(streamed.misfit), NPY_INT32)};
        if (!misfit) return nullptr;
        Ref unmatched_pair{PyTuple_Pack(2, unmatched.get(), misfit.get())};
        if (!unmatched_pair) return nullptr;
        Ref per_type{PyTuple_New(static_cast<Py_ssize_t>(streamed.offsets.size()))};
        if (!per_type) return nullptr;
        for (std::size_t k = 0; k < streamed.offsets.size(); ++k) {
            PyObject* part = collect              ? adopt(std::move(streamed.offsets[k]), NPY_UINT64)
                             : types[k].decoded ? decoded_tuple(types[k])
                                                : PyLong_FromUnsignedLongLong(streamed.counts[k]);
            if (part == nullptr) return nullptr;
            PyTuple_SET_ITEM(per_type.get(), static_cast<Py_ssize_t>(k), part);
        }
        Ref gap_packets{adopt(std::move(streamed.gap_packets), NPY_UINT64)};
        if (!gap_packets) return nullptr;
        Ref gap_expected{adopt(std::move(streamed.gap_expected), NPY_UINT16)};
        if (!gap_expected) return nullptr;
        return PyTuple_Pack(6, frames.get(), chosen.get(), unmatched_pair.get(), per_type.get(), gap_packets.get(),
                            gap_expected.get());
    });
}

// _check(buffer, offsets, field_byte, kind) -> (computed, ok): the check field of each packet at
//   `offsets` (a buffer of uint64), 2 bytes at `field_byte` into it (an int, or a buffer of
//   uint64 with one for each packet, for fields placed from the packet's end), against the check of kind
//   "crc16" or "iso" over the bytes before it; computed (uint16) and ok (bool) as bytearrays.
//   The offsets are copied first, and each packet must hold the field within the buffer.
PyObject* check_entry(PyObject*, PyObject* args) {
    PyObject* source;
    PyObject* offsets_object;
    PyObject* field_byte_object;
    const char* kind_name;
    if (!PyArg_ParseTuple(args, "OOOs:_check", &source, &offsets_object, &field_byte_object, &kind_name)) {
        return nullptr;
    }
    stream::CheckKind kind;
    if (std::strcmp(kind_name, "crc16") == 0) {
        kind = stream::CheckKind::Crc16;
    } else if (std::strcmp(kind_name, "iso") == 0) {
        kind = stream::CheckKind::Iso;
    } else {
        PyErr_Format(PyExc_ValueError, "unknown check %R: 'crc16' or 'iso'", PyTuple_GET_ITEM(args, 3));
        return nullptr;
    }
    std::vector<std::uint64_t> offsets;
    if (!copy_words(offsets_object, "offsets", offsets)) return nullptr;
    std::vector<std::uint64_t> field_bytes;
    if (PyLong_Check(field_byte_object)) {
        field_bytes.push_back(PyLong_AsUnsignedLongLong(field_byte_object));
        if (PyErr_Occurred()) return nullptr;
    } else {
        if (!copy_words(field_byte_object, "field bytes", field_bytes)) return nullptr;
        if (field_bytes.size() != offsets.size()) {
            PyErr_Format(PyExc_ValueError, "%zu field bytes for %zu packets", field_bytes.size(), offsets.size());
            return nullptr;
        }
    }
    Buffer input;
    if (!input.get(source, 0, "buffer")) return py::refused_buffer(source);
    const std::uint64_t size = input.size();
    const bool each = !PyLong_Check(field_byte_object);  // one field byte per packet
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        const std::uint64_t field_byte = field_bytes[each ? i : 0];
        if (field_byte > size || offsets[i] > size - field_byte || size - field_byte - offsets[i] < 2) {
            PyErr_Format(PyExc_ValueError,
                         "packet %zu: a check field at byte %llu from byte %llu is not within a buffer of "
                         "%llu bytes",
                         i, static_cast<unsigned long long>(field_byte), static_cast<unsigned long long>(offsets[i]),
                         static_cast<unsigned long long>(size));
            return nullptr;
        }
    }
    return py::guarded([&]() -> PyObject* {
        stream::Checks checks;
        {
            Unlocked unlocked;
            checks = stream::check_packets(input.data(), offsets.data(), offsets.size(), field_bytes.data(),
                                           each, kind);
        }
        Ref computed{as_bytes(checks.computed)};
        if (!computed) return nullptr;
        Ref ok{as_bytes(checks.ok)};
        if (!ok) return nullptr;
        return PyTuple_Pack(2, computed.get(), ok.get());
    });
}

// The columns of a plan's rows of int64 (see _walk): the row width and the slots of each step.
constexpr std::size_t kStepWidth = 16;

// A plan's step from its row, checked against the counts of runs, items and slots: a bad plan
// gets a ValueError, never a read out of bounds.
bool parse_step(const std::int64_t* row, std::uint32_t runs, std::uint32_t items, std::uint32_t slots,
                stream::Step& s) {
    auto in = [&](std::int64_t value, std::int64_t low, std::int64_t high) { return value >= low && value <= high; };
    bool ok = in(row[0], 0, 3);
    s.kind = static_cast<stream::StepKind>(row[0]);
    if (ok && s.kind == stream::StepKind::Run) {
        ok = in(row[1], 0, static_cast<std::int64_t>(runs) - 1) && in(row[2], 0, std::int64_t{1} << 60);
        s.run = static_cast<std::uint32_t>(row[1]);
        s.bits = static_cast<std::uint64_t>(row[2]);
        s.from_end = row[3] != 0;
    } else if (ok && s.kind == stream::StepKind::Read) {
        ok = in(row[1], 0, static_cast<std::int64_t>(slots) - 1) && in(row[2], 0, static_cast<std::int64_t>(runs) - 1) &&
             in(row[3], 0, std::int64_t{1} << 60) && in(row[4], 1, 64) && (row[6] == 0 || row[4] % 8 == 0);
        s.slot = static_cast<std::uint32_t>(row[1]);
        s.run = static_cast<std::uint32_t>(row[2]);
        s.at_bit = static_cast<std::uint64_t>(row[3]);
        s.width = static_cast<std::uint32_t>(row[4]);
        s.is_signed = row[5] != 0;
        s.little = row[6] != 0;
    } else if (ok && s.kind == stream::StepKind::Gate) {
        // slot, low, high, negate, opens a group, unsigned (low and high then uint64 bits)
        s.unsigned_compare = row[6] != 0;
        ok = in(row[1], 0, static_cast<std::int64_t>(slots) - 1) &&
             (s.unsigned_compare ? static_cast<std::uint64_t>(row[2]) <= static_cast<std::uint64_t>(row[3])
                                 : row[2] <= row[3]);
        s.slot = static_cast<std::uint32_t>(row[1]);
        s.low = row[2];
        s.high = row[3];
        s.negate = row[4] != 0;
        s.opens_group = row[5] != 0;
    } else if (ok) {
        // item, kind, slot, scale, bias, unit bytes, terminator, length bits, element bits,
        // count from, count, gather, form, little
        ok = in(row[1], 0, static_cast<std::int64_t>(items) - 1) && in(row[2], 0, 4) &&
             in(row[3], 0, std::max<std::int64_t>(static_cast<std::int64_t>(slots) - 1, 0)) &&
             (row[6] == 1 || row[6] == 2 || row[6] == 4) && (row[2] != 3 || in(row[8], 1, 64)) &&
             (row[2] != 4 || in(row[9], 1, std::int64_t{1} << 60)) &&
             in(row[10], 0, 3) && row[11] >= 0 && in(row[12], 0, 2) && in(row[13], 0, 9);
        s.item = static_cast<std::uint32_t>(row[1]);
        s.item_kind = static_cast<stream::ItemKind>(row[2]);
        s.slot = static_cast<std::uint32_t>(row[3]);
        s.scale = row[4];
        s.bias = row[5];
        s.unit_bytes = static_cast<std::uint32_t>(row[6]);
        s.terminator = static_cast<std::uint64_t>(row[7]);
        s.length_bits = static_cast<std::uint32_t>(row[8]);
        s.element_bits = static_cast<std::uint64_t>(row[9]);
        s.count_from = static_cast<stream::CountFrom>(row[10]);
        s.count = static_cast<std::uint64_t>(row[11]);
        s.gather = static_cast<stream::Gather>(row[12]);
        s.form = static_cast<codec::TextForm>(row[13]);
        s.little = row[14] != 0;
        const bool uses_slot = s.item_kind == stream::ItemKind::Sized ||
                               (s.item_kind == stream::ItemKind::Counted && s.count_from == stream::CountFrom::Slot);
        ok = ok && (!uses_slot || slots > 0);
    }
    return ok;
}

// _walk(buffer, offsets, sizes, plan, runs, items, slots, trailer_bits) -> (fault, bad, step, value,
//   longer, used, run_starts, item_starts, item_sizes, gathered): the cursor walk of stream/variable.hpp over
//   the packets at `offsets` of `sizes` bytes (buffers of uint64, each packet whole in the
//   buffer), by `plan`, a buffer of int64 rows of 16 (kind 0 run: run, bits, from_end; kind 1
//   read: slot, run, at_bit, width, signed, little; kind 2 item: item, item kind, slot, scale,
//   bias, unit bytes, terminator, length bits, element bits, count from, count, gather, text
//   form, little; kind 3 gate: slot, low, high, negate, opens a group, unsigned). Per packet its
//   fault (uint8); per packet with a fault its index (uint64), step (int32) and value (int64); per
//   packet without a fault longer than its fields, its index and the bytes its fields take
//   (uint64); per run its first bits (uint64; none for the head run); per
//   item not gathered its data's first bits (uint64) and sizes (int64); per item None or
//   (data, offsets) of the packets without a fault; all as NumPy arrays that own the walk's
//   memory (handed over without a copy).
PyObject* walk_entry(PyObject*, PyObject* args) {
    PyObject* source;
    PyObject* offsets_object;
    PyObject* sizes_object;
    PyObject* plan_object;
    unsigned int runs, items, slots;
    unsigned long long trailer_bits;
    if (!PyArg_ParseTuple(args, "OOOOIIIK:_walk", &source, &offsets_object, &sizes_object, &plan_object, &runs,
                          &items, &slots, &trailer_bits)) {
        return nullptr;
    }
    std::vector<std::uint64_t> offsets, sizes;
    std::vector<std::int64_t> rows;
    if (!copy_words(offsets_object, "offsets", offsets) || !copy_words(sizes_object, "sizes", sizes) ||
        !copy_words(plan_object, "plan", rows)) {
        return nullptr;
    }
    if (sizes.size() != offsets.size() || rows.size() % kStepWidth != 0) {
        PyErr_SetString(PyExc_ValueError, "_walk: one size a packet and whole rows of the plan are needed");
        return nullptr;
    }
    std::vector<stream::Step> plan(rows.size() / kStepWidth);
    for (std::size_t k = 0; k < plan.size(); ++k) {
        if (!parse_step(rows.data() + k * kStepWidth, runs, items, slots, plan[k])) {
            PyErr_Format(PyExc_ValueError, "_walk: step %zu of the plan is not usable", k);
            return nullptr;
        }
    }
    Buffer input;
    if (!input.get(source, 0, "buffer")) return py::refused_buffer(source);
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] > input.size() || sizes[i] > input.size() - offsets[i] || sizes[i] > (std::uint64_t{1} << 60)) {
            PyErr_Format(PyExc_ValueError, "packet %zu: %llu bytes from byte %llu do not fit a buffer of %llu bytes",
                         i, static_cast<unsigned long long>(sizes[i]), static_cast<unsigned long long>(offsets[i]),
                         static_cast<unsigned long long>(input.size()));
            return nullptr;
        }
    }
    return py::guarded([&]() -> PyObject* {
        stream::Walk w;
        {
            Unlocked unlocked;
            w = stream::walk(input.data(), input.size(), offsets.data(), sizes.data(), offsets.size(), plan, runs,
                             items, slots, trailer_bits);
        }
        Ref fault{adopt(std::move(w.fault), NPY_UINT8)};
        Ref bad{fault ? adopt(std::move(w.bad), NPY_UINT64) : nullptr};
        Ref step{bad ? adopt(std::move(w.step), NPY_INT32) : nullptr};
        Ref value{step ? adopt(std::move(w.value), NPY_INT64) : nullptr};
        Ref longer{value ? adopt(std::move(w.longer), NPY_UINT64) : nullptr};
        Ref used{longer ? adopt(std::move(w.used), NPY_UINT64) : nullptr};
        Ref run_starts{used ? PyList_New(runs) : nullptr};
        Ref item_starts{run_starts ? PyList_New(items) : nullptr};
        Ref item_sizes{item_starts ? PyList_New(items) : nullptr};
        Ref gathered{item_sizes ? PyList_New(items) : nullptr};
        if (!gathered) return nullptr;
        for (std::uint32_t r = 0; r < runs; ++r) {
            PyObject* starts = adopt(std::move(w.run_start[r]), NPY_UINT64);
            if (starts == nullptr) return nullptr;
            PyList_SET_ITEM(run_starts.get(), r, starts);
        }
        for (std::uint32_t k = 0; k < items; ++k) {
            // A gathered item's positions served the gathering only: they are not handed over.
            const bool kept = w.offsets[k].empty();
            if (!kept) {
                w.item_start[k].clear();
                w.item_size[k].clear();
            }
            PyObject* starts = adopt(std::move(w.item_start[k]), NPY_UINT64);
            if (starts == nullptr) return nullptr;
            PyList_SET_ITEM(item_starts.get(), k, starts);
            PyObject* item_size = adopt(std::move(w.item_size[k]), NPY_INT64);
            if (item_size == nullptr) return nullptr;
            PyList_SET_ITEM(item_sizes.get(), k, item_size);
            PyObject* pair;
            if (kept) {
                pair = Py_NewRef(Py_None);
            } else {
                Ref data{adopt(std::move(w.data[k]), NPY_UINT8)};
                if (!data) return nullptr;
                Ref bounds{adopt(std::move(w.offsets[k]), NPY_INT64)};
                if (!bounds) return nullptr;
                pair = PyTuple_Pack(2, data.get(), bounds.get());
                if (pair == nullptr) return nullptr;
            }
            PyList_SET_ITEM(gathered.get(), k, pair);
        }
        return PyTuple_Pack(10, fault.get(), bad.get(), step.get(), value.get(), longer.get(), used.get(),
                            run_starts.get(), item_starts.get(), item_sizes.get(), gathered.get());
    });
}

PyMethodDef g_functions[] = {
    {"_frame", frame_entry, METH_VARARGS,
     "_frame(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias, /)"
     "\n--\n\nEach packet's offset and size (uint64), its first 4 bytes (uint32), as bytearrays, "
     "and the tail left over, or None."},
    {"_frame_types", frame_types_entry, METH_VARARGS,
     "_frame_types(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias, "
     "tests, counts, decoders=None, /)\n--\n\nThe frames as _frame gives them, each packet's type, the packets of no type, each "
     "type's packet offsets and, for space packets, the sequence gaps."},
    {"_check", check_entry, METH_VARARGS,
     "_check(buffer, offsets, field_byte, kind, /)\n--\n\nThe check value each packet's field "
     "should hold (uint16) and whether it does (bool), as bytearrays."},
    {"_walk", walk_entry, METH_VARARGS,
     "_walk(buffer, offsets, sizes, plan, runs, items, slots, trailer_bits, /)\n--\n\nThe cursor walk over "
     "packets with variable-size fields: faults, run and item positions and the gathered binary and text."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_stream_functions(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    return PyModule_AddFunctions(module, g_functions);
}

}  // namespace bitloom::layout
