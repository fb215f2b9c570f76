// The Python side of the calibrations (stream/calibrate.hpp): the private functions
// bitloom_layout.calibrate drives. The columns are float64 buffers held through their views
// for the whole call; the pass runs with the interpreter lock released.

#include <Python.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "capi/errors.hpp"
#include "capi/ref.hpp"
#include "layout/held.hpp"
#include "layout/parts.hpp"
#include "stream/calibrate.hpp"

namespace bitloom::layout {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;
namespace {

// A float64 buffer in native byte order ('d', '=d', '@d'), writable if asked.
bool get_doubles(Buffer& held, PyObject* obj, int flags, const char* what) {
    if (!held.get(obj, flags, what)) return false;
    const char* format = held.view().format;
    const bool native = format != nullptr &&
        (std::strcmp(format, "d") == 0 || std::strcmp(format, "=d") == 0 || std::strcmp(format, "@d") == 0);
    if (!native || held.view().itemsize != 8) {
        PyErr_Format(PyExc_TypeError, "%s must be a buffer of float64 in native byte order, not format %s",
                     what, format == nullptr ? "B" : format);
        return false;
    }
    return true;
}

// A sequence of numbers as doubles; `what` names it in errors. Runs Python code (conversions),
// so it is read before any buffer is held.
bool read_doubles(PyObject* sequence, const char* what, std::vector<double>& out) {
    py::Ref items{PySequence_Tuple(sequence)};
    if (!items) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), i));
        if (value == -1.0 && PyErr_Occurred()) {
            if (PyErr_ExceptionMatches(PyExc_TypeError)) {
                PyErr_Format(PyExc_TypeError, "%s: item %zd is not a number", what, i);
            }
            return false;
        }
        out[static_cast<std::size_t>(i)] = value;
    }
    return true;
}

// The input column and the output column, of the same length.
struct Columns {
    Buffer input;
    Buffer output;

    bool get(PyObject* x, PyObject* out) {
        if (!get_doubles(input, x, 0, "column") || !get_doubles(output, out, PyBUF_WRITABLE, "out")) return false;
        if (input.size() != output.size()) {
            PyErr_Format(PyExc_ValueError, "out holds %llu values, the column %llu",
                         static_cast<unsigned long long>(output.size() / 8),
                         static_cast<unsigned long long>(input.size() / 8));
            return false;
        }
        return true;
    }
    [[nodiscard]] const double* x() const noexcept { return reinterpret_cast<const double*>(input.data()); }
    [[nodiscard]] double* out() const noexcept { return reinterpret_cast<double*>(output.data()); }
    [[nodiscard]] std::uint64_t count() const noexcept { return input.size() / 8; }
};

// _polynomial(column, coefficients, out): out = c0 + c1*x + c2*x**2 + ...
PyObject* polynomial(PyObject* args) {
    PyObject* x;
    PyObject* coefficients_object;
    PyObject* out;
    if (!PyArg_ParseTuple(args, "OOO:_polynomial", &x, &coefficients_object, &out)) return nullptr;
    std::vector<double> coefficients;
    if (!read_doubles(coefficients_object, "coefficients", coefficients)) return nullptr;
    Columns columns;
    if (!columns.get(x, out)) return nullptr;
    {
        Unlocked unlocked;
        stream::polynomial(columns.x(), columns.count(), coefficients.data(), coefficients.size(), columns.out());
    }
    Py_RETURN_NONE;
}

// _spline(column, raw, calibrated, order, extrapolate, out): the piecewise function through the
// points (raw[k], calibrated[k]).
PyObject* spline(PyObject* args) {
    PyObject* x;
    PyObject* raw_object;
    PyObject* calibrated_object;
    int order;
    int extrapolate;
    PyObject* out;
    if (!PyArg_ParseTuple(args, "OOOipO:_spline", &x, &raw_object, &calibrated_object, &order, &extrapolate,
                          &out)) {
        return nullptr;
    }
    if (order != 0 && order != 1) {
        PyErr_Format(PyExc_ValueError, "spline order %d: 0 (flat steps) or 1 (straight lines)", order);
        return nullptr;
    }
    std::vector<double> raw;
    std::vector<double> calibrated;
    if (!read_doubles(raw_object, "raw", raw) || !read_doubles(calibrated_object, "calibrated", calibrated)) {
        return nullptr;
    }
    if (raw.empty() || raw.size() != calibrated.size()) {
        PyErr_Format(PyExc_ValueError, "a spline needs at least one point and as many raw as calibrated values "
                     "(%zu raw, %zu calibrated)", raw.size(), calibrated.size());
        return nullptr;
    }
    for (std::size_t k = 0; k < raw.size(); ++k) {
        if (!std::isfinite(raw[k]) || (k > 0 && !(raw[k] > raw[k - 1]))) {
            PyErr_Format(PyExc_ValueError, "spline point %zu: the raw values must be finite and strictly "
                         "increasing", k);
            return nullptr;
        }
    }
    Columns columns;
    if (!columns.get(x, out)) return nullptr;
    {
        Unlocked unlocked;
        stream::spline(columns.x(), columns.count(), raw.data(), calibrated.data(), raw.size(), order,
                       extrapolate != 0, columns.out());
    }
    Py_RETURN_NONE;
}

// The entries, with a vector that cannot be had turned into MemoryError.
PyObject* polynomial_entry(PyObject*, PyObject* args) {
    return py::guarded([&] { return polynomial(args); });
}
PyObject* spline_entry(PyObject*, PyObject* args) {
    return py::guarded([&] { return spline(args); });
}

PyMethodDef g_functions[] = {
    {"_polynomial", polynomial_entry, METH_VARARGS,
     "_polynomial(column, coefficients, out, /)\n--\n\nWrites c0 + c1*x + c2*x**2 + ... of each value "
     "of a float64 column into out."},
    {"_spline", spline_entry, METH_VARARGS,
     "_spline(column, raw, calibrated, order, extrapolate, out, /)\n--\n\nWrites the piecewise "
     "function through the points (raw[k], calibrated[k]) of each value of a float64 column into out."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int add_calibrate_functions(PyObject* module) { return PyModule_AddFunctions(module, g_functions); }

}  // namespace bitloom::layout
