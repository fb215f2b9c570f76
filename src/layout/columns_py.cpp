// The Python side of the column loops: the private functions bitloom_layout._columns drives.
// That module allocates the NumPy columns and hands them in as writable buffers, so no NumPy C
// API is needed here.
//
// A loop that stops reports (record, field index) and nothing more: the Python side asks
// Layout.unpack or Layout.pack about that one record, so the message is exactly theirs.

#include <Python.h>

#include <cstring>
#include <vector>

#include "layout/columns.hpp"
#include "layout/parts.hpp"
#include "python/errors.hpp"
#include "python/kinds.hpp"
#include "python/ref.hpp"
#include "python/text_bridge.hpp"

namespace bitloom::layout {
namespace {

using py::Ref;

const Program* layout_program(PyObject* obj) {
    const Program* program = program_of(obj);
    if (program == nullptr) {
        PyErr_Format(PyExc_TypeError, "expected a Layout, not %.200s", Py_TYPE(obj)->tp_name);
    }
    return program;
}

// A buffer held for the length of a call.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    bool get(PyObject* obj, int flags) {
        held_ = PyObject_GetBuffer(obj, &view_, flags) == 0;
        return held_;
    }
    [[nodiscard]] std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(view_.buf); }
    [[nodiscard]] std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(view_.len); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The interpreter lock released for a scope (and taken back however the scope is left).
class Unlocked {
public:
    Unlocked() noexcept : state_(PyEval_SaveThread()) {}
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;
    ~Unlocked() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

PyObject* stop_tuple(const Stop& stop) {
    return Py_BuildValue("(Kn)", static_cast<unsigned long long>(stop.record),
                         static_cast<Py_ssize_t>(stop.column));
}

// How pack_many hands a field's column over, by codec: as 64-bit integers of either sign, as
// doubles, as rows of bytes, or as a list of str.
char pack_form(const Field& f) noexcept {
    switch (f.codec) {
        case Codec::Unsigned: return 'u';
        case Codec::TwosComplement:
        case Codec::OnesComplement:
        case Codec::SignMagnitude:
        case Codec::PackedBcd:
        case Codec::PackedBcdSigned:
        case Codec::Bcd:
        case Codec::BcdSigned: return 'i';
        case Codec::Binary: return 'b';
        case Codec::Text: {
            // 'a' when an ASCII text is its own encoding in the field's form.
            using codec::TextForm;
            const bool ascii = f.form == TextForm::Utf8 || f.form == TextForm::UsAscii ||
                               f.form == TextForm::Iso8859_1 || f.form == TextForm::Windows1252;
            return ascii ? 'a' : 't';
        }
        default: return 'f';
    }
}

// _column_plan(layout) -> [(dtype, row elements, pack form, field bytes), ...] in field order.
PyObject* column_plan(PyObject*, PyObject* layout) {
    const Program* program = layout_program(layout);
    if (program == nullptr) return nullptr;
    Ref plan{PyList_New(static_cast<Py_ssize_t>(program->fields.size()))};
    if (!plan) return nullptr;
    for (std::size_t j = 0; j < program->fields.size(); ++j) {
        const Field& f = program->fields[j];
        const Element e = column_element(f);
        const char form[2] = {pack_form(f), 0};
        PyObject* entry = Py_BuildValue("(sKsK)", element_dtype(e),
                                        static_cast<unsigned long long>(row_elements(f, e)), form,
                                        static_cast<unsigned long long>(f.bytes));
        if (entry == nullptr) return nullptr;
        PyList_SET_ITEM(plan.get(), static_cast<Py_ssize_t>(j), entry);
    }
    return plan.release();
}

// _unpack_columns(layout, buffer, offset, stride, count, outputs) -> None or (record, field).
// outputs[j] is a writable C-contiguous buffer for field j's column, or None to skip the field.
PyObject* unpack_columns_entry(PyObject*, PyObject* args) {
    PyObject* layout;
    PyObject* source;
    unsigned long long offset, stride, count;
    PyObject* outputs;
    if (!PyArg_ParseTuple(args, "OOKKKO!:_unpack_columns", &layout, &source, &offset, &stride,
                          &count, &PyList_Type, &outputs)) {
        return nullptr;
    }
    const Program* program = layout_program(layout);
    if (program == nullptr) return nullptr;
    const std::size_t n = program->fields.size();
    if (static_cast<std::size_t>(PyList_GET_SIZE(outputs)) != n) {
        PyErr_Format(PyExc_ValueError, "expected %zu outputs, got %zd", n, PyList_GET_SIZE(outputs));
        return nullptr;
    }
    Buffer input;
    if (!input.get(source, PyBUF_SIMPLE)) return nullptr;
    // The records must lie inside the buffer; checked without overflow.
    const std::uint64_t size = program->size_bytes;
    if (count > 0) {
        const std::uint64_t readable = offset <= input.size() ? input.size() - offset : 0;
        if (offset > input.size() || stride < size || readable < size ||
            (stride != 0 && (readable - size) / stride < count - 1)) {
            PyErr_Format(PyExc_ValueError,
                         "%llu records of %llu bytes every %llu bytes from byte %llu do not fit a "
                         "buffer of %llu bytes",
                         count, static_cast<unsigned long long>(size), stride, offset,
                         static_cast<unsigned long long>(input.size()));
            return nullptr;
        }
    }
    // Hold every output buffer (the list may not change while we hold the lock, and we hold a
    // reference to each buffer object through its view).
    std::vector<Buffer> held(n);
    std::vector<Column> columns;
    columns.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        PyObject* out = PyList_GET_ITEM(outputs, static_cast<Py_ssize_t>(j));
        if (out == Py_None) continue;
        const Field& f = program->fields[j];
        const Element e = column_element(f);
        if (!held[j].get(out, PyBUF_WRITABLE)) return nullptr;
        const std::uint64_t need = count * row_elements(f, e) * element_size(e);
        if (held[j].size() != need) {
            PyErr_Format(PyExc_ValueError, "output %zu holds %llu bytes, the column needs %llu", j,
                         static_cast<unsigned long long>(held[j].size()),
                         static_cast<unsigned long long>(need));
            return nullptr;
        }
        columns.push_back({&f, e, held[j].data()});
    }
    Records records{input.data() + (count > 0 ? offset : 0),
                    count > 0 ? input.size() - offset : 0, stride, count};
    return py::guarded([&]() -> PyObject* {
        Stop stop;
        {
            Unlocked unlocked;
            stop = unpack_columns(records, columns);
        }
        if (stop.record == count) Py_RETURN_NONE;
        // Back from the index among the columns given to the field's index.
        const std::size_t field = static_cast<std::size_t>(columns[stop.column].field - program->fields.data());
        return stop_tuple({stop.record, field});
    });
}

// Writes a text field of one record, GIL held. False when the value is refused (any exception
// cleared: the caller asks Layout.pack for the message).
bool put_text(const Field& f, PyObject* item, std::uint8_t* record, std::uint64_t size) {
    codec::TextView text;
    if (!py::to_text(item, text)) {
        PyErr_Clear();
        return false;
    }
    const std::uint8_t* data;
    std::uint64_t length;
    Ref encoded;
    if (py::is_own_form(f.form, text)) {
        data = static_cast<const std::uint8_t*>(text.data);
        length = text.length;
    } else {
        encoded = Ref{py::encode_text(f.form, text)};
        if (!encoded) {
            PyErr_Clear();
            return false;
        }
        data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(encoded.get()));
        length = static_cast<std::uint64_t>(PyBytes_GET_SIZE(encoded.get()));
    }
    if (!bytes_fit(f, data, length)) return false;
    put_bytes(f, record, size, data, length);
    return true;
}

// The element type of a pack source: a NumPy type code of native byte order ("u1" ... "f8"),
// or "b" for rows of a binary field's bytes.
bool source_element(const char* code, Element& out) {
    static constexpr Element kNumbers[] = {
        Element::U8, Element::U16, Element::U32, Element::U64, Element::I8, Element::I16,
        Element::I32, Element::I64, Element::F16, Element::F32, Element::F64,
    };
    if (std::strcmp(code, "b") == 0 || std::strcmp(code, "s") == 0) {
        out = code[0] == 'b' ? Element::Bytes : Element::Text;
        return true;
    }
    for (Element e : kNumbers) {
        if (std::strcmp(code, element_dtype(e)) == 0) {
            out = e;
            return true;
        }
    }
    return false;
}

// _pack_columns(layout, count, sources) -> bytes or (record, field). sources[j] is field j's
// column: (type code, buffer) with a NumPy type code of native byte order ("u1" ... "f8"), "b"
// for rows of a binary field's bytes, "s" for rows of Field::bytes + 1 bytes of ASCII text
// (zero-padded) for a text field whose form encodes ASCII as itself; or, for any text field, a
// list of its values.
PyObject* pack_columns_entry(PyObject*, PyObject* args) {
    PyObject* layout;
    unsigned long long count;
    PyObject* sources;
    if (!PyArg_ParseTuple(args, "OKO!:_pack_columns", &layout, &count, &PyList_Type, &sources)) {
        return nullptr;
    }
    const Program* program = layout_program(layout);
    if (program == nullptr) return nullptr;
    const std::size_t n = program->fields.size();
    if (static_cast<std::size_t>(PyList_GET_SIZE(sources)) != n) {
        PyErr_Format(PyExc_ValueError, "expected %zu sources, got %zd", n, PyList_GET_SIZE(sources));
        return nullptr;
    }
    const std::uint64_t stride = program->size_bytes;
    if (stride != 0 && count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / stride) {
        return PyErr_NoMemory();
    }
    const std::uint64_t total = stride * count;
    // Hold every source: the buffers through their views, the text lists by reference.
    std::vector<Buffer> held(n);
    std::vector<Ref> texts(n);
    std::vector<Column> columns;
    std::vector<std::size_t> text_fields;
    for (std::size_t j = 0; j < n; ++j) {
        PyObject* source = PyList_GET_ITEM(sources, static_cast<Py_ssize_t>(j));
        const Field& f = program->fields[j];
        if (f.codec == Codec::Text && PyList_Check(source)) {
            if (!PyList_Check(source) || static_cast<std::uint64_t>(PyList_GET_SIZE(source)) != count) {
                PyErr_Format(PyExc_ValueError, "source %zu must be a list of %llu values", j, count);
                return nullptr;
            }
            texts[j] = Ref::borrow(source);
            text_fields.push_back(j);
            continue;
        }
        const char* form;
        PyObject* data;
        if (!PyArg_ParseTuple(source, "sO:_pack_columns source", &form, &data)) return nullptr;
        Element e;
        if (!source_element(form, e)) {
            PyErr_Format(PyExc_ValueError, "unknown source type %s", form);
            return nullptr;
        }
        if ((e == Element::Text) != (f.codec == Codec::Text)) {
            PyErr_Format(PyExc_ValueError, "source %zu: type %s for the wrong kind of field", j, form);
            return nullptr;
        }
        const std::uint64_t row = e == Element::Bytes ? f.bytes : e == Element::Text ? f.bytes + 1 : 1;
        if (!held[j].get(data, PyBUF_SIMPLE)) return nullptr;
        if (held[j].size() != count * row * element_size(e)) {
            PyErr_Format(PyExc_ValueError, "source %zu holds %llu bytes, the column needs %llu", j,
                         static_cast<unsigned long long>(held[j].size()),
                         static_cast<unsigned long long>(count * row * element_size(e)));
            return nullptr;
        }
        columns.push_back({&f, e, held[j].data()});
    }
    return py::guarded([&]() -> PyObject* {
        Ref result{PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total))};
        if (!result) return nullptr;
        auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(result.get()));
        Stop stop;
        {
            Unlocked unlocked;
            std::memset(out, 0, total);
            stop = pack_columns(out, stride, count, columns);
        }
        std::size_t failed = stop.record < count
            ? static_cast<std::size_t>(columns[stop.column].field - program->fields.data())
            : 0;
        // Text, record by record up to the first failure so far: a text field fails first when
        // its record comes earlier, or the same record and the field comes earlier.
        for (std::uint64_t i = 0; i < count && i <= stop.record; ++i) {
            for (std::size_t j : text_fields) {
                if (i == stop.record && j >= failed) break;
                PyObject* item = PyList_GET_ITEM(texts[j].get(), static_cast<Py_ssize_t>(i));
                Ref hold = Ref::borrow(item);
                if (!put_text(program->fields[j], item, out + i * stride, total - i * stride)) {
                    return stop_tuple({i, j});
                }
            }
        }
        if (stop.record < count) return stop_tuple({stop.record, failed});
        return result.release();
    });
}

PyMethodDef g_functions[] = {
    {"_column_plan", column_plan, METH_O,
     "_column_plan(layout, /)\n--\n\nPer field: the column's dtype, its row length, its pack form and the field's bytes."},
    {"_unpack_columns", unpack_columns_entry, METH_VARARGS,
     "_unpack_columns(layout, buffer, offset, stride, count, outputs, /)\n--\n\n"
     "Fills the given columns; None, or (record, field) of the first failure."},
    {"_pack_columns", pack_columns_entry, METH_VARARGS,
     "_pack_columns(layout, count, sources, /)\n--\n\n"
     "The records packed from the columns, or (record, field) of the first failure."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_column_functions(PyObject* module) {
    return PyModule_AddFunctions(module, g_functions);
}

}  // namespace bitloom::layout
