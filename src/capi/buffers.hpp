// Buffers of Python objects: a NumPy array of dtype object, a ctypes array of py_object, a
// structured array with an object field. Their bytes are object addresses: read as bytes they
// expose them, and bytes written over them leave references that crash the interpreter when they
// are released. Every buffer bitloom reads or writes is asked for its format and refused if it is
// one of these.
#pragma once

#include <Python.h>

namespace bitloom::py {

// The request for a C-contiguous buffer with its format: PyBUF_SIMPLE | PyBUF_FORMAT would do, but
// a memoryview refuses it.
inline constexpr int kContiguousWithFormat = PyBUF_ND | PyBUF_FORMAT;

// Whether a buffer format (the struct module's syntax as PEP 3118 extends it) holds an object,
// 'O', anywhere; field names (":name:") are skipped. A null format is "B".
inline bool holds_objects(const char* format) noexcept {
    if (format == nullptr) return false;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p == ':') {  // a field name, up to the next colon
            while (p[1] != '\0' && p[1] != ':') ++p;
            if (p[1] == '\0') return false;
            ++p;
        } else if (*p == 'O') {
            return true;
        }
    }
    return false;
}

// Raises the TypeError for a view that holds objects, naming it (`what`: "buffer", "output 3").
inline void raise_holds_objects(const char* what, const char* format) {
    PyErr_Format(PyExc_TypeError,
                 "%s holds Python objects (buffer format '%.50s'), not plain data", what, format);
}

// After a request for a C-contiguous buffer failed: the ValueError that says so when the object
// does export a buffer, only not as one C-contiguous block (a strided memoryview, even an empty
// one), else the failure as it is. Always nullptr.
[[gnu::cold]] inline PyObject* refused_buffer(PyObject* object) {
    if (!PyErr_ExceptionMatches(PyExc_BufferError)) return nullptr;
    PyObject* original = PyErr_GetRaisedException();
    Py_buffer strided;
    if (PyObject_GetBuffer(object, &strided, PyBUF_FULL_RO) == 0) {
        PyBuffer_Release(&strided);
        Py_DECREF(original);
        PyErr_SetString(PyExc_ValueError, "buffer must be C-contiguous");
        return nullptr;
    }
    PyErr_Clear();
    PyErr_SetRaisedException(original);
    return nullptr;
}

}  // namespace bitloom::py
