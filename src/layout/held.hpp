// What the native entries of bitloom_layout._native hold for the length of a call: a buffer
// seen through its view, and the interpreter lock released for a scope.
#pragma once

#include <Python.h>

#include <cstdint>

#include "capi/buffers.hpp"

namespace bitloom::layout {

// A buffer held for the length of a call (its view holds a reference to its object). A buffer of
// Python objects (format 'O') is refused: its bytes are object addresses, read as bytes they expose
// them, and values written over them crash the interpreter when the object is freed.
class Buffer {
public:
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // A C-contiguous buffer, writable if `flags` is PyBUF_WRITABLE; `what` names it in errors
    // ("buffer", "output 3").
    bool get(PyObject* obj, int flags, const char* what) {
        held_ = PyObject_GetBuffer(obj, &view_, flags | py::kContiguousWithFormat) == 0;
        if (!held_) return false;
        if (py::holds_objects(view_.format)) {
            py::raise_holds_objects(what, view_.format);
            return false;
        }
        return true;
    }
    [[nodiscard]] std::uint8_t* data() const noexcept { return static_cast<std::uint8_t*>(view_.buf); }
    [[nodiscard]] std::uint64_t size() const noexcept { return static_cast<std::uint64_t>(view_.len); }
    [[nodiscard]] const Py_buffer& view() const noexcept { return view_; }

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

}  // namespace bitloom::layout
