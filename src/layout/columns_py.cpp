// The Python side of the column loops: the private functions bitloom_layout._columns drives.
// That module allocates the NumPy columns: numeric and binary ones come in as writable buffers,
// text ones as StringDType arrays, whose strings are written and read through NumPy's C API
// for them (the NpyString functions), with the interpreter lock released like the rest.
//
// A loop that stops reports (record, field index) and nothing more: the Python side asks
// Layout.unpack or Layout.pack about that one record, so the message is exactly theirs.

#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#define NPY_TARGET_VERSION NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/npy_2_compat.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "bits/columns.hpp"
#include "layout/held.hpp"
#include "layout/parts.hpp"
#include "capi/buffers.hpp"
#include "capi/errors.hpp"
#include "capi/ref.hpp"
#include "stream/huge_pages.hpp"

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

// "output 3", "source 3": a column's name in errors.
struct Label {
    Label(const char* kind, std::size_t j) noexcept { std::snprintf(text, sizeof text, "%s %zu", kind, j); }
    char text[48];
};

// Checks a held buffer against the numeric or binary column it is to be: `count` rows of the
// field's row of `e` elements, aligned for them (the loops read and write them as objects of
// their type). The size is computed without overflow: a layout of 0 bytes takes any count.
bool check_column(const Buffer& buffer, const Field& f, Element e, std::uint64_t count,
                  const Label& what) {
    const std::uint64_t size = element_size(e);
    std::uint64_t need;
    if (__builtin_mul_overflow(count, row_elements(f, e), &need) ||
        __builtin_mul_overflow(need, size, &need)) {
        PyErr_Format(PyExc_ValueError, "%s: a column of %llu records of %llu bytes each is too large",
                     what.text, static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(row_elements(f, e) * size));
        return false;
    }
    if (buffer.size() != need) {
        PyErr_Format(PyExc_ValueError, "%s holds %llu bytes, the column needs %llu", what.text,
                     static_cast<unsigned long long>(buffer.size()),
                     static_cast<unsigned long long>(need));
        return false;
    }
    if (size > 1 && reinterpret_cast<std::uintptr_t>(buffer.data()) % size != 0) {
        PyErr_Format(PyExc_ValueError, "%s is not aligned for its elements of %llu bytes", what.text,
                     static_cast<unsigned long long>(size));
        return false;
    }
    return true;
}

// Whether a column has nothing to read or write: rows of 0 bytes of a 0-bit binary field. It is
// left out of the loops (which would otherwise walk any number of records, over no data).
bool empty_rows(const Field& f, Element e) noexcept { return e == Element::Bytes && f.bytes == 0; }

// The text columns of a call: StringDType arrays of one string per record, their allocators
// held (all at once, as NumPy asks of code that holds several) from before the lock is
// released until after it is taken back.
class StringColumns {
public:
    StringColumns() = default;
    StringColumns(const StringColumns&) = delete;
    StringColumns& operator=(const StringColumns&) = delete;
    ~StringColumns() { release(); }

    // Checks that `obj` is a 1-D StringDType array of `count` strings (writable for `store`)
    // and keeps it; the store is made by acquire().
    bool add(PyObject* obj, std::uint64_t count, bool writable, std::size_t j) {
        if (!PyArray_Check(obj) || PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj))->type_num != NPY_VSTRING) {
            PyErr_Format(PyExc_TypeError, "column %zu must be a StringDType array, not %.200s", j,
                         Py_TYPE(obj)->tp_name);
            return false;
        }
        auto* array = reinterpret_cast<PyArrayObject*>(obj);
        if (PyArray_NDIM(array) != 1 || static_cast<std::uint64_t>(PyArray_DIM(array, 0)) != count ||
            (writable && !PyArray_ISWRITEABLE(array))) {
            PyErr_Format(PyExc_ValueError, "column %zu must be a%s 1-D array of %llu strings", j,
                         writable ? " writable" : "", static_cast<unsigned long long>(count));
            return false;
        }
        arrays_.push_back(Ref::borrow(obj));
        return true;
    }

    // Takes every allocator; the stores are valid until this object goes.
    void acquire() {
        std::vector<PyArray_Descr*> descrs;
        for (const Ref& array : arrays_) {
            descrs.push_back(PyArray_DESCR(reinterpret_cast<PyArrayObject*>(array.get())));
        }
        allocators_.resize(descrs.size());
        NpyString_acquire_allocators(descrs.size(), descrs.data(), allocators_.data());
        for (std::size_t k = 0; k < arrays_.size(); ++k) {
            auto* array = reinterpret_cast<PyArrayObject*>(arrays_[k].get());
            stores_.push_back({allocators_[k], PyArray_BYTES(array), PyArray_STRIDE(array, 0)});
        }
    }
    // The store of the k-th array added.
    TextStore* store(std::size_t k) noexcept { return &stores_[k]; }
    // Gives the allocators back, before any Python code can run again (code that touches one of
    // these arrays would wait for its allocator forever).
    void release() noexcept {
        if (!allocators_.empty()) NpyString_release_allocators(allocators_.size(), allocators_.data());
        allocators_.clear();
        stores_.clear();
    }

private:
    class Store final : public TextStore {
    public:
        Store(npy_string_allocator* allocator, char* data, npy_intp stride) noexcept
            : allocator_(allocator), data_(data), stride_(stride) {}
        bool store(std::uint64_t i, const std::uint8_t* utf8, std::size_t size) noexcept override {
            return NpyString_pack(allocator_, at(i), reinterpret_cast<const char*>(utf8), size) >= 0;
        }
        bool load(std::uint64_t i, const std::uint8_t*& utf8, std::size_t& size) noexcept override {
            npy_static_string text = {0, nullptr};
            if (NpyString_load(allocator_, at(i), &text) != 0) return false;  // missing, or unreadable
            utf8 = text.buf != nullptr ? reinterpret_cast<const std::uint8_t*>(text.buf) : kEmpty;
            size = text.size;
            return true;
        }

    private:
        static constexpr std::uint8_t kEmpty[1] = {0};
        npy_packed_static_string* at(std::uint64_t i) const noexcept {
            return reinterpret_cast<npy_packed_static_string*>(data_ + static_cast<npy_intp>(i) * stride_);
        }
        npy_string_allocator* allocator_;
        char* data_;
        npy_intp stride_;
    };

    std::vector<Ref> arrays_;
    std::vector<npy_string_allocator*> allocators_;
    std::vector<Store> stores_;
};

// (record, field) of a loop's stop: its index among the columns given, back to the field's.
PyObject* stop_tuple(const Program& program, std::span<const Column> columns, const Stop& stop) {
    const auto field = static_cast<Py_ssize_t>(columns[stop.column].field - program.fields.data());
    return Py_BuildValue("(Kn)", static_cast<unsigned long long>(stop.record), field);
}

// The program of a layout and a tuple that must hold one entry per field ("outputs",
// "sources"), or nullptr with the exception set.
const Program* program_for(PyObject* layout, PyObject* tuple, const char* what) {
    const Program* program = layout_program(layout);
    if (program == nullptr) return nullptr;
    const std::size_t n = program->fields.size();
    if (static_cast<std::size_t>(PyTuple_GET_SIZE(tuple)) != n) {
        PyErr_Format(PyExc_ValueError, "expected %zu %s, got %zd", n, what, PyTuple_GET_SIZE(tuple));
        return nullptr;
    }
    return program;
}

// How pack_many hands a field's column over, by codec: as integers, as floats, as rows of bytes,
// or as text.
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
        case Codec::Text: return 't';
        default: return 'f';
    }
}

// _column_plan(layout) -> [(dtype, row elements, pack form), ...] in field order.
PyObject* column_plan(PyObject*, PyObject* layout) {
    const Program* program = layout_program(layout);
    if (program == nullptr) return nullptr;
    Ref plan{PyList_New(static_cast<Py_ssize_t>(program->fields.size()))};
    if (!plan) return nullptr;
    for (std::size_t j = 0; j < program->fields.size(); ++j) {
        const Field& f = program->fields[j];
        const Element e = column_element(f);
        const char form[2] = {pack_form(f), 0};
        PyObject* entry = Py_BuildValue("(sKs)", element_dtype(e),
                                        static_cast<unsigned long long>(row_elements(f, e)), form);
        if (entry == nullptr) return nullptr;
        PyList_SET_ITEM(plan.get(), static_cast<Py_ssize_t>(j), entry);
    }
    return plan.release();
}

// The outputs of an unpack call: outputs[j] is field j's column, a writable C-contiguous buffer,
// a StringDType array for a text field, or None to skip the field. Every output buffer is held
// through its view first (taking one may run Python code); the text arrays are checked after,
// with no Python code running from then on, so what is checked is what the loop uses.
class UnpackOutputs {
public:
    bool take(const Program& program, PyObject* outputs, std::uint64_t count) {
        const std::size_t n = program.fields.size();
        held_ = std::vector<Buffer>(n);
        for (std::size_t j = 0; j < n; ++j) {
            PyObject* out = PyTuple_GET_ITEM(outputs, static_cast<Py_ssize_t>(j));
            const Field& f = program.fields[j];
            const Element e = column_element(f);
            if (out == Py_None || e == Element::Text) continue;
            const Label what("output", j);
            if (!held_[j].get(out, PyBUF_WRITABLE, what.text)) return false;
            if (!check_column(held_[j], f, e, count, what)) return false;
        }
        columns_.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            PyObject* out = PyTuple_GET_ITEM(outputs, static_cast<Py_ssize_t>(j));
            if (out == Py_None) continue;
            const Field& f = program.fields[j];
            const Element e = column_element(f);
            if (e == Element::Text) {
                if (!strings_.add(out, count, true, j)) return false;
                text_columns_.push_back(columns_.size());
                columns_.push_back({&f, e, nullptr});
            } else if (!empty_rows(f, e)) {
                columns_.push_back({&f, e, held_[j].data()});
            }
        }
        return true;
    }

    // Runs the loops over `records` with the lock released: None, or (record, field).
    template <class R>
    PyObject* run(const Program& program, const R& records) {
        strings_.acquire();
        for (std::size_t k = 0; k < text_columns_.size(); ++k) {
            columns_[text_columns_[k]].text = strings_.store(k);
        }
        return py::guarded([&]() -> PyObject* {
            Stop stop;
            {
                Unlocked unlocked;
                stop = unpack_columns(records, columns_);
            }
            strings_.release();
            if (stop.record == records.count) Py_RETURN_NONE;
            return stop_tuple(program, columns_, stop);
        });
    }

private:
    std::vector<Buffer> held_;
    std::vector<Column> columns_;
    std::vector<std::size_t> text_columns_;  // into columns_
    StringColumns strings_;
};

// The start of an unpack call: the outputs list as a tuple, holding each one for the whole call
// (the __buffer__ methods called later run Python code, which may change the list), checked
// against the layout's fields; then the input buffer, held. The layout's program, or nullptr
// with the exception set.
const Program* unpack_inputs(PyObject* layout, PyObject* outputs_list, Ref& outputs,
                             PyObject* source, Buffer& input) {
    outputs = Ref{PyList_AsTuple(outputs_list)};
    if (!outputs) return nullptr;
    const Program* program = program_for(layout, outputs.get(), "outputs");
    if (program == nullptr || !input.get(source, 0, "buffer")) return nullptr;
    return program;
}

// _unpack_columns(layout, buffer, offset, stride, count, outputs) -> None or (record, field).
PyObject* unpack_columns_entry(PyObject*, PyObject* args) {
    PyObject* layout;
    PyObject* source;
    unsigned long long offset, stride, count;
    PyObject* outputs_list;
    if (!PyArg_ParseTuple(args, "OOKKKO!:_unpack_columns", &layout, &source, &offset, &stride,
                          &count, &PyList_Type, &outputs_list)) {
        return nullptr;
    }
    Ref outputs;
    Buffer input;
    const Program* program = unpack_inputs(layout, outputs_list, outputs, source, input);
    if (program == nullptr) return nullptr;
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
    UnpackOutputs targets;
    if (!targets.take(*program, outputs.get(), count)) return nullptr;
    const Records records{input.data() + (count > 0 ? offset : 0),
                          count > 0 ? input.size() - offset : 0, stride, count};
    return targets.run(*program, records);
}

// Whether a buffer holds 8-byte unsigned integers in native byte order.
bool holds_uint64(const Py_buffer& view) noexcept {
    const char* format = view.format != nullptr ? view.format : "B";
    if (*format == '@' || *format == '=' || *format == '<') ++format;
    return view.itemsize == 8 && (std::strcmp(format, "Q") == 0 || std::strcmp(format, "L") == 0);
}

// _unpack_at(layout, buffer, offsets, outputs) -> None or (record, field): the records at the
// given byte offsets (a buffer of uint64), read where they lie. The offsets are copied before
// the loops run, so a change to them from another thread cannot move a read out of the buffer.
PyObject* unpack_at_entry(PyObject*, PyObject* args) {
    PyObject* layout;
    PyObject* source;
    PyObject* offsets_object;
    PyObject* outputs_list;
    if (!PyArg_ParseTuple(args, "OOOO!:_unpack_at", &layout, &source, &offsets_object,
                          &PyList_Type, &outputs_list)) {
        return nullptr;
    }
    Ref outputs;
    Buffer input;
    const Program* program = unpack_inputs(layout, outputs_list, outputs, source, input);
    if (program == nullptr) return nullptr;
    std::vector<std::uint64_t> offsets;
    {
        Buffer held;
        if (!held.get(offsets_object, 0, "offsets")) return nullptr;
        if (!holds_uint64(held.view())) {
            PyErr_SetString(PyExc_TypeError, "offsets must be a buffer of uint64");
            return nullptr;
        }
        // On huge pages: a few faults for millions of offsets, not one per 512 of them.
        stream::reserve_huge(offsets, held.size() / 8);
        offsets.resize(held.size() / 8);
        if (!offsets.empty()) std::memcpy(offsets.data(), held.data(), held.size());
    }
    const std::uint64_t size = program->size_bytes;
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        if (offsets[i] > input.size() || input.size() - offsets[i] < size) {
            PyErr_Format(PyExc_ValueError,
                         "record %zu: %llu bytes from byte %llu do not fit a buffer of %llu bytes", i,
                         static_cast<unsigned long long>(size),
                         static_cast<unsigned long long>(offsets[i]),
                         static_cast<unsigned long long>(input.size()));
            return nullptr;
        }
    }
    UnpackOutputs targets;
    if (!targets.take(*program, outputs.get(), offsets.size())) return nullptr;
    const RecordsAt records{input.data(), input.size(), offsets.data(), offsets.size(), size};
    return targets.run(*program, records);
}

// The element type of a pack source: a NumPy type code of native byte order ("u1" ... "f8"),
// "b" for rows of a binary field's bytes, "T" for a StringDType array.
bool source_element(const char* code, Element& out) {
    static constexpr Element kNumbers[] = {
        Element::U8, Element::U16, Element::U32, Element::U64, Element::I8, Element::I16,
        Element::I32, Element::I64, Element::F16, Element::F32, Element::F64,
    };
    if (std::strcmp(code, "b") == 0 || std::strcmp(code, "T") == 0) {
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
// for rows of a binary field's bytes, "T" with a StringDType array (without a missing-value
// object) for a text field.
PyObject* pack_columns_entry(PyObject*, PyObject* args) {
    PyObject* layout;
    unsigned long long count;
    PyObject* sources_list;
    if (!PyArg_ParseTuple(args, "OKO!:_pack_columns", &layout, &count, &PyList_Type, &sources_list)) {
        return nullptr;
    }
    // The sources as a tuple, holding each one for the whole call: the __buffer__ methods called
    // below run Python code, which may change the list. Each source is a tuple, which holds its
    // own items.
    Ref sources_tuple{PyList_AsTuple(sources_list)};
    if (!sources_tuple) return nullptr;
    PyObject* sources = sources_tuple.get();
    const Program* program = program_for(layout, sources, "sources");
    if (program == nullptr) return nullptr;
    const std::size_t n = program->fields.size();
    const std::uint64_t stride = program->size_bytes;
    if (stride != 0 && count > static_cast<std::uint64_t>(PY_SSIZE_T_MAX) / stride) {
        return PyErr_NoMemory();
    }
    const std::uint64_t total = stride * count;
    // First every source buffer, held through its view: taking one may run Python code. The text
    // arrays are checked after, with no Python code running from then on, so what is checked is
    // what the loop uses.
    std::vector<Buffer> held(n);
    std::vector<Element> elements(n);
    for (std::size_t j = 0; j < n; ++j) {
        PyObject* source = PyTuple_GET_ITEM(sources, static_cast<Py_ssize_t>(j));
        const Field& f = program->fields[j];
        if (!PyTuple_Check(source)) {
            PyErr_Format(PyExc_TypeError, "source %zu must be a (type code, buffer) tuple, not %.200s",
                         j, Py_TYPE(source)->tp_name);
            return nullptr;
        }
        const char* form;
        PyObject* data;
        if (!PyArg_ParseTuple(source, "sO:_pack_columns source", &form, &data)) return nullptr;
        Element& e = elements[j];
        if (!source_element(form, e)) {
            PyErr_Format(PyExc_ValueError, "unknown source type %s", form);
            return nullptr;
        }
        if ((e == Element::Text) != (f.codec == Codec::Text)) {
            PyErr_Format(PyExc_ValueError, "source %zu: type %s for the wrong kind of field", j, form);
            return nullptr;
        }
        if (e == Element::Text) continue;
        const Label what("source", j);
        if (!held[j].get(data, 0, what.text)) return nullptr;
        if (!check_column(held[j], f, e, count, what)) return nullptr;
    }
    std::vector<Column> columns;
    std::vector<std::size_t> text_columns;  // into columns
    StringColumns strings;
    columns.reserve(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Field& f = program->fields[j];
        const Element e = elements[j];
        if (e == Element::Text) {
            PyObject* data = PyTuple_GET_ITEM(PyTuple_GET_ITEM(sources, static_cast<Py_ssize_t>(j)), 1);
            if (!strings.add(data, count, false, j)) return nullptr;
            text_columns.push_back(columns.size());
            columns.push_back({&f, e, nullptr});
        } else if (!empty_rows(f, e)) {
            columns.push_back({&f, e, held[j].data()});
        }
    }
    strings.acquire();
    for (std::size_t k = 0; k < text_columns.size(); ++k) columns[text_columns[k]].text = strings.store(k);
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
        strings.release();
        if (stop.record < count) return stop_tuple(*program, columns, stop);
        return result.release();
    });
}

PyMethodDef g_functions[] = {
    {"_column_plan", column_plan, METH_O,
     "_column_plan(layout, /)\n--\n\nPer field: the column's dtype, its row length and its pack form."},
    {"_unpack_columns", unpack_columns_entry, METH_VARARGS,
     "_unpack_columns(layout, buffer, offset, stride, count, outputs, /)\n--\n\n"
     "Fills the given columns; None, or (record, field) of the first failure."},
    {"_unpack_at", unpack_at_entry, METH_VARARGS,
     "_unpack_at(layout, buffer, offsets, outputs, /)\n--\n\n"
     "Fills the given columns from the records at the given byte offsets; None, or (record, "
     "field) of the first failure."},
    {"_pack_columns", pack_columns_entry, METH_VARARGS,
     "_pack_columns(layout, count, sources, /)\n--\n\n"
     "The records packed from the columns, or (record, field) of the first failure."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_column_functions(PyObject* module) {
    if (PyArray_ImportNumPyAPI() < 0) return -1;
    return PyModule_AddFunctions(module, g_functions);
}

}  // namespace bitloom::layout
