// The Python side of the framing pass (stream/framing.hpp): the private function
// bitloom_layout._stream drives. The buffer is held through its view for the whole call and the
// pass runs with the interpreter lock released.

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "layout/held.hpp"
#include "layout/parts.hpp"
#include "capi/errors.hpp"
#include "capi/ref.hpp"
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

PyMethodDef g_functions[] = {
    {"_frame", frame_entry, METH_VARARGS,
     "_frame(buffer, prefix, suffix, header_bytes, length_offset_bits, length_bits, scale, bias, /)"
     "\n--\n\nEach packet's offset and size (uint64), its first 4 bytes (uint32), as bytearrays, "
     "and the tail left over, or None."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_stream_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions); }

}  // namespace bitloom::layout
