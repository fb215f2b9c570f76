// Layout.unpack: the value of every field, read from any C-contiguous buffer.

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "codec/narrow.hpp"
#include "layout/parts.hpp"
#include "bits/program.hpp"
#include "layout/suggest.hpp"
#include "bits/unpack_field.hpp"
#include "capi/buffers.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/names.hpp"
#include "capi/ref.hpp"
#include "capi/text_bridge.hpp"
#include "layout/layout_object.hpp"

namespace bitloom::layout::layout_impl {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;

using py::Ref;

// ---- unpack ------------------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject* too_short(LayoutObject* layout, u128 offset_bits,
                                                 std::uint64_t length) {
    // Taken only when unpack_from's whole-record bound fails. It scans the fields in order and
    // blames the first whose end, moved by the offset, passes the buffer: with offset 4 and a
    // field ending at bit 20 in a 2-byte buffer, end 24 exceeds 16 and the message asks for
    // (24+7)/8 = 3 bytes.
    const Program& program = *layout->program;
    for (std::size_t i = 0; i < program.fields.size(); ++i) {
        const u128 end = offset_bits + program.fields[i].end();
        // u128 keeps offset plus end, and length times 8, from overflowing when either is near the
        // 64-bit limit.
        if (end > u128{length} * 8) {
            PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
            return raise_value(name, "needs " + bits::to_decimal((end + 7) / 8) +
                                         " bytes, but the buffer has only " +
                                         std::to_string(length) + " bytes");
        }
    }
    // No field to name (a layout of no bits): the offset itself is past the buffer.
    return PyErr_Format(PyExc_ValueError, "offset_bits %s is past the end of the buffer of %llu bytes",
                        bits::to_decimal(offset_bits).c_str(),
                        static_cast<unsigned long long>(length));
}

// The layouts' error policy: a failing field's exception names the field.
struct NamingFailures {
    // Borrowed: the struct exists only for one run::unpack call on this layout, which keeps the
    // layout alive.
    LayoutObject* layout;

    // Names are indexed by field position, the same index the program uses for its fields.
    [[nodiscard]] PyObject* name(std::size_t i) const noexcept {
        return PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
    }
    // The codec error becomes the Python exception that raise_for builds for the named field, and
    // its result is returned unchanged for the caller to propagate.
    PyObject* codec(std::size_t i, const codec::CodecError& error) const {
        return raise_for(name(i), error);
    }
    // A text failure already has its exception set; prefix_pending puts the field's name in front
    // of that pending exception.
    PyObject* text(std::size_t i) const { return prefix_pending(name(i)); }
};

PyObject* unpack_from(LayoutObject* layout, const std::uint8_t* data, std::uint64_t length,
                      std::uint64_t offset_bits) {
    const Program& program = *layout->program;
    // One comparison against the record's whole extent covers every field that the run reads, so
    // the loops below need no bounds checks of their own.
    if (u128{offset_bits} + program.size_bits > u128{length} * 8) [[unlikely]] {
        return too_short(layout, offset_bits, length);
    }
    // The record starts at the offset's byte; a remaining bit shift moves every field.
    NamingFailures fail{layout};
    // The pointer moves by whole bytes and the remaining 0 to 7 bits go in as a shift: offset_bits
    // 19 starts at byte 2 with shift 3, and the length shrinks by the same 2 bytes.
    return run::unpack(program, *layout->unpacker, PySequence_Fast_ITEMS(layout->names),
                       data + offset_bits / 8, length - offset_bits / 8,
                       static_cast<unsigned>(offset_bits % 8), fail);
}

PyObject* layout_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    LayoutObject* layout = as_layout(self);
    // The flag bit is stripped from nargsf; keyword values follow the positional ones in args,
    // which is why each is read at args[nargs + i].
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* buffer = nargs > 0 ? args[0] : nullptr;
    PyObject* offset = nargs > 1 ? args[1] : nullptr;
    if (nargs > 2) {
        return PyErr_Format(PyExc_TypeError, "unpack() takes at most 2 arguments (%zd given)", nargs);
    }
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            // Each keyword fills one slot; a slot that is already filled, whether positionally or
            // by an earlier keyword, raises the TypeError Python gives for a repeated argument.
            PyObject** slot = nullptr;
            if (PyUnicode_CompareWithASCIIString(key, "buffer") == 0) slot = &buffer;
            if (PyUnicode_CompareWithASCIIString(key, "offset_bits") == 0) slot = &offset;
            if (slot == nullptr) {
                return PyErr_Format(PyExc_TypeError,
                                    "unpack() got an unexpected keyword argument '%U'", key);
            }
            if (*slot != nullptr) {
                return PyErr_Format(PyExc_TypeError, "unpack() got multiple values for argument '%U'",
                                    key);
            }
            *slot = args[nargs + i];
        }
    }
    if (buffer == nullptr) {
        PyErr_SetString(PyExc_TypeError, "unpack() missing required argument 'buffer'");
        return nullptr;
    }
    return py::guarded([&]() -> PyObject* {
        std::uint64_t offset_bits = 0;
        // An absent offset stays 0; a failed conversion leaves its exception set, and
        // prefix_pending names the argument in it.
        if (offset != nullptr && !py::to_u64(offset, offset_bits)) {
            return prefix_pending(std::string("argument 'offset_bits': "));
        }
        // Exact bytes objects are read straight from their storage without taking a view;
        // subclasses of bytes go through the buffer protocol below.
        if (PyBytes_CheckExact(buffer)) [[likely]] {
            return unpack_from(layout, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(buffer)),
                               static_cast<std::uint64_t>(PyBytes_GET_SIZE(buffer)), offset_bits);
        }
        Py_buffer view;
        // Other objects must export a C-contiguous buffer that carries its format string, which
        // the object check below reads.
        if (PyObject_GetBuffer(buffer, &view, py::kContiguousWithFormat) < 0) {
            return py::refused_buffer(buffer);
        }
        if (py::holds_objects(view.format)) {  // its bytes are object addresses
            py::raise_holds_objects("buffer", view.format);
            PyBuffer_Release(&view);
            return nullptr;
        }
        // The view stays held across the whole unpack, so the exporter keeps its memory in place
        // during the read, and it is released whatever the result.
        PyObject* result = unpack_from(layout, static_cast<const std::uint8_t*>(view.buf),
                                       static_cast<std::uint64_t>(view.len), offset_bits);
        PyBuffer_Release(&view);
        return result;
    });
}


}  // namespace bitloom::layout::layout_impl
