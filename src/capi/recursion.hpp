// A guard for the entries whose work runs arbitrary Python code that may call them again: the
// packet entries convert recipe items by __index__, __float__ and iteration, and such code can
// call pack_parameters or unpack_parameters from inside the call. Each level holds a few
// kilobytes of C stack (the packet builder keeps its first pass's walks there), more than the
// interpreter's count of recursive C calls assumes, so a deep enough recursion would overflow
// the thread's stack before that count ran out. The guard ends the recursion with
// RecursionError in either case.
#pragma once

#include <Python.h>

namespace bitloom::py {

class RecursionGuard {
public:
    // `where` completes the message "maximum recursion depth exceeded<where>".
    explicit RecursionGuard(const char* where) noexcept : entered_(enter(where)) {}
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (entered_) Py_LeaveRecursiveCall();
    }

    // False with RecursionError set when the call must not go deeper.
    explicit operator bool() const noexcept { return entered_; }

private:
    static bool enter(const char* where) noexcept;
    bool entered_;
};

}  // namespace bitloom::py
