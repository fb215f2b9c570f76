// The Python side of the framing pass (stream/framing.hpp): the private function
// bitloom_layout._stream drives. The buffer is held through its view for the whole call and the
// pass runs with the interpreter lock released.

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "layout/held.hpp"
#include "layout/parts.hpp"
#include "capi/errors.hpp"
#include "capi/ref.hpp"
#include "stream/check.hpp"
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

// _frame(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias)
//   -> (offsets, sizes, heads, tail): offsets and sizes as bytearrays of uint64, heads (each
//   packet's first 4 bytes, big-endian) as a bytearray of uint32; tail None, or
//   (kind, offset, available, needed, value, length_known) with kind "truncated" or
//   "bad length".
PyObject* frame_entry(PyObject*, PyObject* args) {
    PyObject* source;
    stream::Framing framing;
    unsigned long long prefix, suffix;
    unsigned int header_bytes, length_offset_bits, length_bits;
    long long scale, bias;
    if (!PyArg_ParseTuple(args, "OKKIIILL:_frame", &source, &prefix, &suffix, &header_bytes,
                          &length_offset_bits, &length_bits, &scale, &bias)) {
        return nullptr;
    }
    framing = {prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias};
    if (const std::string error = stream::framing_error(framing); !error.empty()) {
        PyErr_Format(PyExc_ValueError, "unusable framing: %s", error.c_str());
        return nullptr;
    }
    Buffer input;
    if (!input.get(source, 0, "buffer")) return py::refused_buffer(source);
    return py::guarded([&]() -> PyObject* {
        stream::Frames frames;
        {
            Unlocked unlocked;
            frames = stream::frame(input.data(), input.size(), framing);
        }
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
    {"_check", check_entry, METH_VARARGS,
     "_check(buffer, offsets, field_byte, kind, /)\n--\n\nThe check value each packet's field "
     "should hold (uint16) and whether it does (bool), as bytearrays."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_stream_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions); }

}  // namespace bitloom::layout
