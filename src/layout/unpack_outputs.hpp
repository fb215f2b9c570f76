// The columns an unpack call fills, as the native entries of bitloom_layout._native take them:
// numeric and binary columns as writable buffers, text columns as StringDType arrays whose
// allocators are held while the loops run without the interpreter lock. Used by the column
// entries (_unpack_columns, _unpack_at) and by the stream's dispatch pass, which decodes into
// the columns of several layouts at once.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "bits/columns.hpp"
#include "capi/ref.hpp"
#include "layout/held.hpp"

struct npy_string_allocator;

namespace bitloom::layout {

// The text columns of a call: StringDType arrays of one string per record, their allocators
// held (all at once, as NumPy asks of code that holds several) from before the lock is
// released until after it is taken back.
class StringColumns {
public:
    StringColumns();
    StringColumns(const StringColumns&) = delete;
    StringColumns& operator=(const StringColumns&) = delete;
    ~StringColumns();

    // Checks that `obj` is a 1-D StringDType array of `count` strings (writable for `store`)
    // and keeps it; the store is made by acquire().
    bool add(PyObject* obj, std::uint64_t count, bool writable, std::size_t j);
    // Takes every allocator; the stores are valid until this object goes.
    void acquire();
    // The store of the k-th array added.
    TextStore* store(std::size_t k) noexcept;
    // Gives the allocators back, before any Python code can run again (code that touches one of
    // these arrays would wait for its allocator forever).
    void release() noexcept;

private:
    class Store;
    std::vector<py::Ref> arrays_;
    std::vector<npy_string_allocator*> allocators_;
    std::vector<std::unique_ptr<Store>> stores_;
};

// The outputs of an unpack call: outputs[j] is field j's column, a writable C-contiguous buffer,
// a StringDType array for a text field, or None to skip the field. Every output buffer is held
// through its view first (taking one may run Python code); the text arrays are checked after,
// with no Python code running from then on, so what is checked is what the loop uses.
class UnpackOutputs {
public:
    // Takes the outputs (a tuple, one entry per field) for `count` records; false with the
    // exception set.
    bool take(const Program& program, PyObject* outputs, std::uint64_t count);

    // The columns to fill, their text stores acquired: call with the lock held, then run the
    // loops without it, then finish() with it held again.
    std::span<const Column> acquire();
    void finish() noexcept { strings_.release(); }

    // Runs the loops over `records` with the lock released: None, or (record, field).
    template <class R>
    PyObject* run(const Program& program, const R& records);

private:
    std::vector<Buffer> held_;
    std::vector<Column> columns_;
    std::vector<std::size_t> text_columns_;  // into columns_
    StringColumns strings_;
};

// (record, field) of a loop's stop: its index among the columns given, back to the field's.
PyObject* stop_tuple(const Program& program, std::span<const Column> columns, const Stop& stop);

}  // namespace bitloom::layout
