// Native results to Python objects; a failed Result raises its codec error.
#pragma once

#include <Python.h>

#include <cstdint>

#include "codec/error.hpp"
#include "capi/errors.hpp"

namespace bitloom::py {

inline PyObject* out(std::uint64_t value) { return PyLong_FromUnsignedLongLong(value); }
inline PyObject* out(std::int64_t value) { return PyLong_FromLongLong(value); }
inline PyObject* out(double value) { return PyFloat_FromDouble(value); }

template <class T>
PyObject* out(codec::Result<T>&& result) {
    if (!result.ok()) [[unlikely]] return raise(result.error());
    return out(std::move(result.value()));
}

}  // namespace bitloom::py
