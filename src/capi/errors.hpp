// The error model at the Python boundary: codec errors become exceptions of their kind, C++
// exceptions (faults, never input errors) become MemoryError or InternalFault.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>

#include "codec/error.hpp"

namespace bitloom::py {

// Sets the exception of the error's kind with the message as its only argument; returns nullptr.
[[gnu::cold]] PyObject* raise(const codec::CodecError& error);

// A str's text as UTF-8, to quote in a message (a name, an encoding); empty for a str that has
// no UTF-8 form (a lone surrogate), with no exception left set.
std::string message_text(PyObject* str);

// The InternalFault class (derived from BaseException), created on first use and kept for the
// life of the process. Returns nullptr with an exception set when it cannot be created.
PyObject* internal_fault_type();
[[gnu::cold]] PyObject* raise_internal_fault(const char* message);

// Runs fn, turning any C++ exception that escapes it into a Python exception.
template <class Fn>
PyObject* guarded(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& fault) {
        return raise_internal_fault(fault.what());
    } catch (...) {
        return raise_internal_fault("unidentified internal fault");
    }
}

// Whether the pending exception is no failure of the input but passes unchanged through every
// entry of both modules: running out of memory or stack (a RecursionError from code that a
// conversion ran, which may have called the entry again), and exceptions that are not errors
// (a KeyboardInterrupt or SystemExit raised in such code).
[[gnu::cold]] bool pending_passes_through() noexcept;

// str(exception) as a new reference, or a placeholder text when str() itself fails; nullptr
// (MemoryError set) only when not even that can be made.
[[gnu::cold]] PyObject* exception_text(PyObject* exception);

// Re-raises the pending exception as ValueError("<qualified type name>: <str(exception)>"),
// with nothing chained. Used by the two packet entries for every failure of their routine.
// MemoryError, RecursionError and exceptions outside Exception (KeyboardInterrupt, SystemExit)
// pass unchanged.
[[gnu::cold]] PyObject* reraise_as_value_error();

}  // namespace bitloom::py
