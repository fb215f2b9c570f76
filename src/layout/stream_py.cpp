// The Python side of the framing pass (stream/framing.hpp): the private function
// bitloom_layout._stream drives. The buffer is held through its view for the whole call and the
// pass runs with the interpreter lock released.

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "layout/held.hpp"
#include "layout/parts.hpp"
#include "capi/errors.hpp"
#include "capi/ref.hpp"
#include "stream/check.hpp"
#include "stream/dispatch.hpp"
#include "stream/framing.hpp"

namespace bitloom::layout {
namespace {

using py::Ref;

// A vector of numbers as a bytearray in native byte order: NumPy's frombuffer makes a writable
// array of it without copying.
template <class T>
PyObject* as_bytes(const std::vector<T>& values) {
    return PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                         static_cast<Py_ssize_t>(values.size() * sizeof(T)));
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

// The frames as (offsets, sizes, heads, tail): offsets and sizes as bytearrays of uint64, heads
// (each packet's first 4 bytes, big-endian) as a bytearray of uint32; tail None, or
// (kind, offset, available, needed, value, length_known) with kind "truncated" or "bad length".
PyObject* frames_tuple(const stream::Frames& frames) {
    Ref offsets{as_bytes(frames.offsets)};
    if (!offsets) return nullptr;
    Ref sizes{as_bytes(frames.sizes)};
    if (!sizes) return nullptr;
    Ref heads{as_bytes(frames.heads)};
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
        return frames_tuple(frames);
    });
}

// A type test: (extent, min_size, max_size, never, conditions), each condition
// (offset_bits, bits, kind, low, high, values) with kind 0 (equal to low), 1 (low to high) or
// 2 (one of the values, sorted).
bool read_test(PyObject* spec, stream::TypeTest& test) {
    PyObject* conditions;
    int never;
    unsigned long long extent, min_size, max_size;
    if (!PyArg_ParseTuple(spec, "KKKpO!", &extent, &min_size, &max_size, &never, &PyTuple_Type, &conditions)) {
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
//   bias, tests, counts) -> (frames, chosen, misfit, per-type offsets, gap packets, gaps
//   expected): the frames (frames_tuple); each packet's type and misfit (int32) as bytearrays;
//   each type's packet offsets (uint64), a bytearray per type; for space packets (`counts` a
//   writable buffer of 2048 int32, each APID's last sequence count or -1, updated in place)
//   the index of each packet after a gap (uint64) and the count expected there (uint16).
PyObject* frame_types_entry(PyObject*, PyObject* args) {
    FramingArgs a;
    PyObject* specs;
    PyObject* counts_object;
    stream::Framing framing;
    if (!PyArg_ParseTuple(args, "OKKIIILLO!O:_frame_types", &a.source, &a.prefix, &a.suffix, &a.header_bytes,
                          &a.length_offset_bits, &a.length_bits, &a.scale, &a.bias, &PyTuple_Type, &specs,
                          &counts_object) ||
        !a.framing(framing)) {
        return nullptr;
    }
    return py::guarded([&]() -> PyObject* {
        std::vector<stream::TypeTest> tests(static_cast<std::size_t>(PyTuple_GET_SIZE(specs)));
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(specs); ++k) {
            if (!read_test(PyTuple_GET_ITEM(specs, k), tests[static_cast<std::size_t>(k)])) return nullptr;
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
        Buffer input;
        if (!input.get(a.source, 0, "buffer")) return py::refused_buffer(a.source);
        stream::Streamed streamed;
        {
            Unlocked unlocked;
            streamed = stream::frame_types(input.data(), input.size(), framing, tests,
                                           space_packets ? &counts : nullptr);
        }
        if (space_packets) std::memcpy(counts_held.data(), counts.data(), sizeof counts);
        Ref frames{frames_tuple(streamed.frames)};
        if (!frames) return nullptr;
        Ref chosen{as_bytes(streamed.chosen)};
        if (!chosen) return nullptr;
        Ref misfit{as_bytes(streamed.misfit)};
        if (!misfit) return nullptr;
        Ref per_type{PyTuple_New(static_cast<Py_ssize_t>(streamed.offsets.size()))};
        if (!per_type) return nullptr;
        for (std::size_t k = 0; k < streamed.offsets.size(); ++k) {
            PyObject* part = as_bytes(streamed.offsets[k]);
            if (part == nullptr) return nullptr;
            PyTuple_SET_ITEM(per_type.get(), static_cast<Py_ssize_t>(k), part);
        }
        Ref gap_packets{as_bytes(streamed.gap_packets)};
        if (!gap_packets) return nullptr;
        Ref gap_expected{as_bytes(streamed.gap_expected)};
        if (!gap_expected) return nullptr;
        return PyTuple_Pack(6, frames.get(), chosen.get(), misfit.get(), per_type.get(), gap_packets.get(),
                            gap_expected.get());
    });
}

// _check(buffer, offsets, field_byte, kind) -> (computed, ok): the check field of each packet at
//   `offsets` (a buffer of uint64), 2 bytes at `field_byte` into it, against the check of kind
//   "crc16" or "iso" over the bytes before it; computed (uint16) and ok (bool) as bytearrays.
//   The offsets are copied first, and each packet must hold the field within the buffer.
PyObject* check_entry(PyObject*, PyObject* args) {
    PyObject* source;
    PyObject* offsets_object;
    unsigned long long field_byte;
    const char* kind_name;
    if (!PyArg_ParseTuple(args, "OOKs:_check", &source, &offsets_object, &field_byte, &kind_name)) {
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
    {
        Buffer held;
        if (!held.get(offsets_object, 0, "offsets")) return nullptr;
        const char* format = held.view().format;
        const std::size_t length = format == nullptr ? 0 : std::strlen(format);
        if (held.view().itemsize != 8 || length == 0 || (format[length - 1] != 'Q' && format[length - 1] != 'L')) {
            PyErr_SetString(PyExc_TypeError, "offsets must be a buffer of uint64");
            return nullptr;
        }
        offsets.resize(held.size() / 8);
        if (!offsets.empty()) std::memcpy(offsets.data(), held.data(), held.size());
    }
    Buffer input;
    if (!input.get(source, 0, "buffer")) return py::refused_buffer(source);
    const std::uint64_t size = input.size();
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (field_byte > size || offsets[i] > size - field_byte || size - field_byte - offsets[i] < 2) {
            PyErr_Format(PyExc_ValueError,
                         "packet %zu: a check field at byte %llu from byte %llu is not within a buffer of "
                         "%llu bytes",
                         i, field_byte, static_cast<unsigned long long>(offsets[i]),
                         static_cast<unsigned long long>(size));
            return nullptr;
        }
    }
    return py::guarded([&]() -> PyObject* {
        stream::Checks checks;
        {
            Unlocked unlocked;
            checks = stream::check_packets(input.data(), offsets.data(), offsets.size(), field_byte, kind);
        }
        Ref computed{as_bytes(checks.computed)};
        if (!computed) return nullptr;
        Ref ok{as_bytes(checks.ok)};
        if (!ok) return nullptr;
        return PyTuple_Pack(2, computed.get(), ok.get());
    });
}

PyMethodDef g_functions[] = {
    {"_frame", frame_entry, METH_VARARGS,
     "_frame(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias, /)"
     "\n--\n\nEach packet's offset and size (uint64), its first 4 bytes (uint32), as bytearrays, "
     "and the tail left over, or None."},
    {"_frame_types", frame_types_entry, METH_VARARGS,
     "_frame_types(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias, "
     "tests, counts, /)\n--\n\nThe frames as _frame gives them, each packet's type and misfit, each "
     "type's packet offsets and, for space packets, the sequence gaps."},
    {"_check", check_entry, METH_VARARGS,
     "_check(buffer, offsets, field_byte, kind, /)\n--\n\nThe check value each packet's field "
     "should hold (uint16) and whether it does (bool), as bytearrays."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_stream_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions); }

}  // namespace bitloom::layout
