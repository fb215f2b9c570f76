// Layout.pack: one value per field, taken from a mapping or keyword arguments, encoded and
// written into a new packet of the layout's size.

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "layout/parts.hpp"
#include "bits/program.hpp"
#include "layout/suggest.hpp"
#include "bits/unpack_field.hpp"
#include "capi/buffers.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/names.hpp"
#include "capi/quiet.hpp"
#include "capi/ref.hpp"
#include "capi/text_bridge.hpp"
#include "layout/layout_object.hpp"
#include "run/packer.hpp"

namespace bitloom::layout::layout_impl {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;

using py::Ref;

// ---- pack --------------------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject* missing_value(PyObject* name) {
    return PyErr_Format(PyExc_ValueError, "Field '%U': no value given", name);
}

[[gnu::cold, gnu::noinline]] PyObject* unknown_name(LayoutObject* layout, PyObject* key) {
    if (!PyUnicode_Check(key)) {
        return PyErr_Format(PyExc_ValueError, "No field named %R in the layout", key);
    }
    std::vector<std::string> names;
    const Py_ssize_t count = PyTuple_GET_SIZE(layout->names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        names.push_back(py::message_text(PyTuple_GET_ITEM(layout->names, i)));
    }
    const std::string hint = did_you_mean(py::message_text(key), names);
    return PyErr_Format(PyExc_ValueError, "No field named '%U' in the layout%s", key, hint.c_str());
}

// Raises the error of an integer field's value that did not convert to a 64-bit int: an int out
// of the field's range gets the range (ValueError, as every value out of range), any other
// value names what was given.
[[gnu::cold, gnu::noinline]] bool integer_refused(const Field& f, PyObject* name, PyObject* value) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyIndex_Check(value)) {
        PyErr_Clear();
        Ref number(PyNumber_Index(value));
        if (!number) return fail_prefixed(name);
        long long small;
        if (py::detail::compact_value(number.get(), small) ||
            (small = PyLong_AsLongLong(number.get()), !PyErr_Occurred())) {
            // Fits 64 signed bits: negative for an unsigned field, where the codec says so.
            raise_for(name, encode_int_error(f, small));
            return false;
        }
        PyErr_Clear();
        Ref zero(PyLong_FromLong(0));
        if (!zero) return false;
        const int negative = PyObject_RichCompareBool(number.get(), zero.get(), Py_LT);
        if (negative < 0) return false;
        Ref shown(PyObject_Repr(number.get()));
        if (!shown) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
            PyErr_Clear();  // too many digits to show
            shown = Ref(PyUnicode_FromString(negative ? "(a negative int of more than 4300 digits)"
                                                      : "(an int of more than 4300 digits)"));
            if (!shown) return false;
        }
        if (f.kind == ValueKind::Int && f.imin < f.imax) {
            PyErr_Format(PyExc_ValueError, "%sValue %U out of range for %u bits (range: %lld to %lld)",
                         field_label(name).c_str(), shown.get(), f.bits,
                         static_cast<long long>(f.imin), static_cast<long long>(f.imax));
        } else if (negative && f.kind == ValueKind::UInt) {
            PyErr_Format(PyExc_ValueError, "%sValue %U is negative: an unsigned field holds 0 to %llu",
                         field_label(name).c_str(), shown.get(), static_cast<unsigned long long>(f.umax));
        } else if (negative) {
            PyErr_Format(PyExc_ValueError, "%sValue %U is too small for %u bits",
                         field_label(name).c_str(), shown.get(), f.bits);
        } else {
            PyErr_Format(PyExc_ValueError, "%sValue %U is too large for %u bits",
                         field_label(name).c_str(), shown.get(), f.bits);
        }
        return false;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIndex_Check(value)) {
        PyErr_Clear();
        Ref shown(PyObject_Repr(value));
        if (!shown) return fail_prefixed(name);
        PyErr_Format(PyExc_TypeError, "%san integer field takes an int, not %U (%s)",
                     field_label(name).c_str(), shown.get(), Py_TYPE(value)->tp_name);
        return false;
    }
    return fail_prefixed(name);
}

// The encoded text or bytes of a byte field's value, kept until it is written.
struct ByteValue {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    Ref holder;  // the bytes object that owns `data`, when one was made
};

bool check_bytes_fit(const Field& f, PyObject* name, const ByteValue& out) {
    if (!bytes_fit(f, out.data, out.size)) {
        std::uint64_t needed = 8 * out.size;
        if (out.size == f.bytes) needed -= static_cast<std::uint64_t>(__builtin_clz(out.data[0]) - 24);
        raise_value(name, "the value needs " + std::to_string(needed) + " bits, the field has " +
                              std::to_string(f.bits));
        return false;
    }
    return true;
}

bool byte_value(const Field& f, PyObject* name, PyObject* value, ByteValue& out) {
    if (f.codec == Codec::Text) {
        codec::TextView text;
        if (!py::to_text(value, text)) return fail_prefixed(name);
        if (py::is_own_form(f.form, text)) {
            out.data = static_cast<const std::uint8_t*>(text.data);
            out.size = text.length;
        } else {
            out.holder = Ref(py::encode_text(f.form, text));
            if (!out.holder) return fail_prefixed(name);
            out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.holder.get()));
            out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(out.holder.get()));
        }
        if (!bytes_fit(f, out.data, out.size)) {
            raise_value(name, "the text needs " + std::to_string(8 * out.size) +
                                  " bits, the field has " + std::to_string(f.bits));
            return false;
        }
        return true;
    }
    if (PyBytes_Check(value)) {
        out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
        out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
    } else if (PyByteArray_Check(value)) {
        out.data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
        out.size = static_cast<std::uint64_t>(PyByteArray_GET_SIZE(value));
    } else if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        // A number is no bytes value, even where it exports its own bytes (NumPy scalars).
        py::raise_cast_error(value, "bytes");
        return fail_prefixed(name);
    } else if (PyObject_CheckBuffer(value)) {
        // Copied from one view, refused if it holds objects: their bytes are addresses.
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_FULL_RO) < 0) return fail_prefixed(name);
        if (py::holds_objects(view.format)) {
            py::raise_holds_objects("the value", view.format);
        } else if ((out.holder = Ref(PyBytes_FromStringAndSize(nullptr, view.len))) &&
                   PyBuffer_ToContiguous(PyBytes_AS_STRING(out.holder.get()), &view, view.len,
                                         'C') == 0) {
            PyBuffer_Release(&view);
            out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.holder.get()));
            out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(out.holder.get()));
            return check_bytes_fit(f, name, out);
        }
        PyBuffer_Release(&view);
        return fail_prefixed(name);
    } else {
        out.holder = Ref(PyBytes_FromObject(value));
        if (!out.holder) return fail_prefixed(name);
        out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.holder.get()));
        out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(out.holder.get()));
    }
    return check_bytes_fit(f, name, out);
}

// Encodes one value and writes its field into the packet. `value` is held by the caller.
[[gnu::noinline]] bool put_field_general(const Field& f, PyObject* name, PyObject* value,
                                         std::uint8_t* data, std::uint64_t size) {
    std::uint64_t field;
    switch (f.kind) {
        case ValueKind::UInt: {
            std::uint64_t number;
            if (!py::to_u64(value, number)) return integer_refused(f, name, value);
            if (!encode_uint(f, number, field)) [[unlikely]] {
                raise_for(name, encode_uint_error(f, number));
                return false;
            }
            put_value(f, data, size, field);
            return true;
        }
        case ValueKind::Int: {
            std::int64_t number;
            if (!py::to_i64(value, number)) return integer_refused(f, name, value);
            if (!encode_int(f, number, field)) [[unlikely]] {
                raise_for(name, encode_int_error(f, number));
                return false;
            }
            put_value(f, data, size, field);
            return true;
        }
        case ValueKind::Float: {
            double number;
            if (!py::to_f64(value, number)) return fail_prefixed(name);
            codec::Result<u128> encoded = encode_float(f, number);
            if (!encoded.ok()) [[unlikely]] {
                raise_for(name, encoded.error());
                return false;
            }
            put_value128(f, data, size, encoded.value());
            return true;
        }
        case ValueKind::Bytes:
        case ValueKind::Text: {
            ByteValue bytes;
            if (!byte_value(f, name, value, bytes)) return false;
            put_bytes(f, data, size, bytes.data, bytes.size);
            return true;
        }
    }
    return false;
}

// Whether converting `value` for the field runs no Python code.
inline bool converts_quietly(const Field& f, PyObject* value) noexcept {
    switch (f.kind) {
        case ValueKind::UInt:
        case ValueKind::Int: return PyLong_Check(value);
        case ValueKind::Float: return PyFloat_Check(value) || PyLong_CheckExact(value);
        case ValueKind::Text: return PyUnicode_Check(value);
        case ValueKind::Bytes: return PyBytes_Check(value) || PyByteArray_Check(value);
    }
    return false;
}

// Layout's policy for the pack runner: every other value converted here, with Layout's
// messages. In a walk of a dict (`walking`), a value whose conversion could run Python code
// gives the walk up instead.
struct LayoutPolicy {
    LayoutObject* layout;
    bool walking;

    int general(std::size_t i, const Field& f, PyObject* value, std::uint8_t* data,
                std::uint64_t size) const {
        if (walking && !converts_quietly(f, value)) [[unlikely]] return 0;
        PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
        return put_field_general(f, name, value, data, size) ? 1 : -1;
    }
};

// The values of a call, one strong reference per field, in field order.
class Values {
public:
    explicit Values(std::size_t count) : count_(count) {
        if (count > kInline) {
            heap_.reset(new PyObject*[count]);
            slots_ = heap_.get();
        }
        std::fill(slots_, slots_ + count, nullptr);
    }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    ~Values() {
        for (std::size_t i = 0; i < count_; ++i) Py_XDECREF(slots_[i]);
    }
    PyObject*& operator[](std::size_t i) noexcept { return slots_[i]; }

private:
    static constexpr std::size_t kInline = 64;
    std::size_t count_;
    PyObject* inline_[kInline];
    PyObject** slots_ = inline_;
    std::unique_ptr<PyObject*[]> heap_;
};

// The field index of an exact str key: by identity with the interned names first (starting at
// the field the dict's order suggests), then by content. -1 when no field has the name.
Py_ssize_t field_of(LayoutObject* layout, PyObject* key, Py_ssize_t guess) {
    PyObject* const* names = &PyTuple_GET_ITEM(layout->names, 0);
    const Py_ssize_t count = PyTuple_GET_SIZE(layout->names);
    if (guess < count && names[guess] == key) [[likely]] return guess;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (names[i] == key) return i;
    }
    // An exact str key compared with exact str names: no Python code runs.
    PyObject* position = PyDict_GetItemWithError(layout->index, key);
    if (position == nullptr) return PyErr_Occurred() ? -2 : -1;
    return PyLong_AsSsize_t(position);
}

// Walks an exact dict whose keys are all exact str, handing each value to visit(field index,
// value), which returns 1 to go on, 0 to give up or -1 on error. Returns 1 when the walk
// ends, 0 when a key is not an exact str or visit gave up (nothing raised), -1 with an
// exception set.
//
// No Python code runs during the walk, neither here nor in visit: the walk's position and the
// borrowed keys and values stay the dict's own only while nothing can change it.
template <class Visit>
int walk_exact(LayoutObject* layout, PyObject* dict, Visit&& visit) {
    const py::QuietScope quiet("Layout's walk of a dict", dict);
    Py_ssize_t position = 0;
    Py_ssize_t walked = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) [[unlikely]] return 0;
        const Py_ssize_t i = field_of(layout, key, walked++);
        if (i < 0) [[unlikely]] {
            if (i == -1) unknown_name(layout, key);
            return -1;
        }
        const int outcome = visit(static_cast<std::size_t>(i), value);
        if (outcome <= 0) [[unlikely]] return outcome;
    }
    return 1;
}

// Collects the values of an exact dict, each by a strong reference.
int collect_exact(LayoutObject* layout, PyObject* dict, Values& values) {
    return walk_exact(layout, dict, [&](std::size_t i, PyObject* value) {
        values[i] = Py_NewRef(value);
        return 1;
    });
}

// Any mapping: its keys listed, each checked against the names, then every field's value
// looked up. Python code may run anywhere here; everything is held by strong references.
bool collect_general(LayoutObject* layout, PyObject* mapping, Values& values) {
    Ref keys(PyMapping_Keys(mapping));
    if (!keys) return false;
    const Py_ssize_t count = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), k));
        int known = 0;
        if (PyUnicode_Check(key.get())) {
            Ref plain(PyUnicode_FromObject(key.get()));  // an exact str: its own hash and ==
            if (!plain) return false;
            known = PyDict_Contains(layout->index, plain.get());
            if (known < 0) return false;
        }
        if (known == 0) {
            unknown_name(layout, key.get());
            return false;
        }
    }
    const Py_ssize_t fields = PyTuple_GET_SIZE(layout->names);
    for (Py_ssize_t i = 0; i < fields; ++i) {
        PyObject* name = PyTuple_GET_ITEM(layout->names, i);
        PyObject* value = PyObject_GetItem(mapping, name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
            continue;  // reported as missing below
        }
        values[static_cast<std::size_t>(i)] = value;
    }
    return true;
}

// The one-walk way: an exact dict holding exactly one exact str key per field, with values
// whose conversions run no Python code (as walk_exact requires), packed in the
// dict's order straight into the packet; the layout's fields share no bit, so the order does
// not matter. 1: packed; 0: not such a dict, nothing raised (the packet is to be cleared and
// built the general way); -1: an error is raised.
int pack_in_one_walk(LayoutObject* layout, PyObject* dict, std::uint8_t* data,
                     std::uint64_t size) {
    const Program& program = *layout->program;
    if (!program.disjoint ||
        PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(program.fields.size())) {
        return 0;
    }
    const run::PackWord* words = layout->words;
    const Field* fields = program.fields.data();
    LayoutPolicy policy{layout, true};
    return walk_exact(layout, dict, [&](std::size_t i, PyObject* value) {
        return run::put<true>(fields[i], words[i], i, value, data, size, policy);
    });
}

PyObject* pack_values(LayoutObject* layout, PyObject* mapping) {
    const Program& program = *layout->program;
    const std::size_t count = program.fields.size();
    Ref packet(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(program.size_bytes)));
    if (!packet) return nullptr;
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(packet.get()));
    std::memset(data, 0, program.size_bytes);
    if (PyDict_CheckExact(mapping)) [[likely]] {
        const int packed = pack_in_one_walk(layout, mapping, data, program.size_bytes);
        if (packed > 0) [[likely]] return packet.release();
        if (packed < 0) return nullptr;
        std::memset(data, 0, program.size_bytes);
    }
    // The general way: every value held by a strong reference, then the fields packed in
    // order (later fields over earlier ones where they share bits).
    Values values(count);
    int collected = 0;
    if (PyDict_CheckExact(mapping)) collected = collect_exact(layout, mapping, values);
    if (collected < 0) return nullptr;
    if (collected == 0) {
        const int has_keys = PyObject_HasAttrStringWithError(mapping, "keys");
        if (has_keys < 0) return nullptr;
        if (has_keys == 0 || PyUnicode_Check(mapping)) {
            return PyErr_Format(PyExc_TypeError,
                                "pack() takes a mapping of field names to values, not '%s'",
                                Py_TYPE(mapping)->tp_name);
        }
        Values general(count);
        if (!collect_general(layout, mapping, general)) return nullptr;
        for (std::size_t i = 0; i < count; ++i) std::swap(values[i], general[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) [[unlikely]] {
            return missing_value(PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i)));
        }
    }
    LayoutPolicy policy{layout, false};
    for (std::size_t i = 0; i < count; ++i) {
        if (run::put<true>(program.fields[i], layout->words[i], i, values[i], data,
                           program.size_bytes, policy) <= 0) {
            return nullptr;
        }
    }
    return packet.release();
}

PyObject* layout_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    LayoutObject* layout = as_layout(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 1) {
        return PyErr_Format(PyExc_TypeError, "pack() takes at most 1 positional argument (%zd given)",
                            nargs);
    }
    return py::guarded([&]() -> PyObject* {
        const bool mapping = nargs == 1 && args[0] != Py_None;
        if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
            if (mapping) return pack_values(layout, args[0]);
            Ref empty(PyDict_New());
            return empty ? pack_values(layout, empty.get()) : nullptr;
        }
        if (mapping) {
            PyErr_SetString(PyExc_TypeError,
                            "pack() takes a mapping or keyword arguments, not both");
            return nullptr;
        }
        Ref kwargs(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                return nullptr;
            }
        }
        return pack_values(layout, kwargs.get());
    });
}


}  // namespace bitloom::layout::layout_impl
