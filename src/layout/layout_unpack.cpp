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

using py::Ref;

// ---- unpack ------------------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject* too_short(LayoutObject* layout, u128 offset_bits,
                                                 std::uint64_t length) {
    const Program& program = *layout->program;
    for (std::size_t i = 0; i < program.fields.size(); ++i) {
        const u128 end = offset_bits + program.fields[i].end();
        if (end > u128{length} * 8) {
            PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
            return raise_value(name, "needs " + packet::to_decimal((end + 7) / 8) +
                                         " bytes, but the buffer has only " +
                                         std::to_string(length) + " bytes");
        }
    }
    // No field to name (a layout of no bits): the offset itself is past the buffer.
    return PyErr_Format(PyExc_ValueError, "offset_bits %s is past the end of the buffer of %llu bytes",
                        packet::to_decimal(offset_bits).c_str(),
                        static_cast<unsigned long long>(length));
}

// The value of one field as a new reference.
PyObject* decode_object(const Field& f, PyObject* name, const std::uint8_t* record,
                       std::uint64_t avail) {
    switch (f.kind) {
        case ValueKind::UInt: {
            std::uint64_t v;
            decode_number(f, record, avail, v);
            return PyLong_FromUnsignedLongLong(v);
        }
        case ValueKind::Int: {
            std::int64_t v;
            if (!decode_number(f, record, avail, v)) [[unlikely]] {
                return raise_for(name, decode_error(f, record, avail));
            }
            return PyLong_FromLongLong(v);
        }
        case ValueKind::Float: {
            double v;
            if (!decode_number(f, record, avail, v)) [[unlikely]] {
                return raise_for(name, decode_error(f, record, avail));
            }
            return PyFloat_FromDouble(v);
        }
        case ValueKind::Bytes: {
            PyObject* bytes = PyBytes_FromStringAndSize(nullptr, f.bytes);
            if (bytes == nullptr) return nullptr;
            field_bytes(f, record, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)));
            return bytes;
        }
        case ValueKind::Text: {
            std::uint8_t small[kStackBytes];
            std::unique_ptr<std::uint8_t[]> large;
            std::uint8_t* image = small;
            if (f.bytes > kStackBytes) {
                large.reset(new std::uint8_t[f.bytes]);
                image = large.get();
            }
            field_bytes(f, record, image);
            PyObject* text = py::decode_text(f.form, {image, text_length(f, image)});
            if (text == nullptr) return prefix_pending(name);
            return text;
        }
    }
    return nullptr;
}

// Decodes field i of the record into the template unless its raw bits are those decoded last.
[[gnu::always_inline]] inline bool refresh(LayoutObject* layout, std::size_t i, const Field& f,
                                           const std::uint8_t* record, std::uint64_t avail) {
    Last& last = layout->last[i];
    PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
    PyObject* value;
    bool cacheable = true;
    if (f.bits <= 64 && (f.kind == ValueKind::UInt || f.kind == ValueKind::Int ||
                         f.kind == ValueKind::Float)) [[likely]] {
        const std::uint64_t raw = read_bits(record, avail, f.offset, f.bits);
        if (last.valid && last.raw == raw) [[likely]] return true;
        const std::uint64_t v = unorder(f, raw);
        bool decoded = true;
        if (f.kind == ValueKind::UInt) {
            value = PyLong_FromUnsignedLongLong(v);
        } else if (f.kind == ValueKind::Int) {
            std::int64_t number = 0;
            decoded = decode_value(f, v, number);
            value = decoded ? PyLong_FromLongLong(number) : nullptr;
        } else {
            double number = 0;
            decoded = decode_value(f, v, number);
            value = decoded ? PyFloat_FromDouble(number) : nullptr;
        }
        if (!decoded) [[unlikely]] {
            raise_for(name, decode_error(f, record, avail));
            return false;
        }
        if (value == nullptr) return false;
        last.raw = raw;
    } else {
        // Fields too wide to compare are decoded every time.
        cacheable = f.bits <= kMaxNumberBits;
        u128 raw = 0;
        if (cacheable) {
            raw = read_bits128(record, avail, f.offset, f.bits);
            if (last.valid && last.raw == raw) return true;
        }
        value = decode_object(f, name, record, avail);
        if (value == nullptr) return false;
        last.raw = raw;
    }
    // Replacing the value of an exact str key runs no Python code: the old value is None, an
    // int, float, str or bytes.
    last.valid = false;
    const int set = PyDict_SetItem(layout->result, name, value);
    Py_DECREF(value);
    if (set < 0) return false;
    last.valid = cacheable;
    return true;
}

PyObject* unpack_from(LayoutObject* layout, const std::uint8_t* data, std::uint64_t length,
                      std::uint64_t offset_bits) {
    const Program& program = *layout->program;
    if (u128{offset_bits} + program.size_bits > u128{length} * 8) [[unlikely]] {
        return too_short(layout, offset_bits, length);
    }
    // The record starts at the offset's byte; a remaining bit shift moves every field.
    const std::uint8_t* record = data + offset_bits / 8;
    const std::uint64_t avail = length - offset_bits / 8;
    const unsigned shift = offset_bits % 8;
    const std::size_t count = program.fields.size();
    const Field* fields = program.fields.data();
    if (shift == 0 && avail >= layout->word_reads_need) [[likely]] {
        // Every word read stays inside the buffer: a field whose bits are those decoded last
        // is passed over after one load.
        const Plan* plans = layout->plans;
        const Last* last = layout->last;
        for (std::size_t i = 0; i < count; ++i) {
            const Plan& plan = plans[i];
            if (plan.word_read && last[i].valid) [[likely]] {
                std::uint64_t word;
                std::memcpy(&word, record + plan.index, 8);
                const std::uint64_t raw = __builtin_bswap64(word) << plan.left >> plan.right;
                if (last[i].raw == raw) continue;
            }
            if (!refresh(layout, i, fields[i], record, avail)) return nullptr;
        }
    } else if (shift == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!refresh(layout, i, fields[i], record, avail)) return nullptr;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            Field shifted = fields[i];
            shifted.offset += shift;
            if (!refresh(layout, i, shifted, record, avail)) return nullptr;
        }
    }
    return PyDict_Copy(layout->result);
}

PyObject* layout_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    LayoutObject* layout = as_layout(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* buffer = nargs > 0 ? args[0] : nullptr;
    PyObject* offset = nargs > 1 ? args[1] : nullptr;
    if (nargs > 2) {
        return PyErr_Format(PyExc_TypeError, "unpack() takes at most 2 arguments (%zd given)", nargs);
    }
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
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
        if (offset != nullptr && !py::to_u64(offset, offset_bits)) {
            return prefix_pending(std::string("argument 'offset_bits': "));
        }
        if (PyBytes_CheckExact(buffer)) [[likely]] {
            return unpack_from(layout, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(buffer)),
                               static_cast<std::uint64_t>(PyBytes_GET_SIZE(buffer)), offset_bits);
        }
        Py_buffer view;
        if (PyObject_GetBuffer(buffer, &view, py::kContiguousWithFormat) < 0) {
            return py::refused_buffer(buffer);
        }
        if (py::holds_objects(view.format)) {  // its bytes are object addresses
            py::raise_holds_objects("buffer", view.format);
            PyBuffer_Release(&view);
            return nullptr;
        }
        PyObject* result = unpack_from(layout, static_cast<const std::uint8_t*>(view.buf),
                                       static_cast<std::uint64_t>(view.len), offset_bits);
        PyBuffer_Release(&view);
        return result;
    });
}


}  // namespace bitloom::layout::layout_impl
