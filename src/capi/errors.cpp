/*
 * Turns failures at the Python boundary into exceptions. Codec errors become ValueError, KeyError
 * or NotImplementedError with the message as the only argument, and internal faults raise a
 * BaseException subclass created on first use. A pending exception can also be reworded as a
 * ValueError that names its type. message_text and exception_text give code building a message
 * some text instead of a second failure.
 */
#include "capi/errors.hpp"

#include "capi/ref.hpp"

namespace bitloom::py {
namespace {
// Holds the only reference to InternalFault; it stays null after a failed creation, so the next
// call tries again.
PyObject* g_internal_fault = nullptr;  // created once per process, never released
}  // namespace

PyObject* raise(const codec::CodecError& error) {
    // ValueError is the fallback for any kind the switch does not list.
    PyObject* type = PyExc_ValueError;
    switch (error.kind) {
        case codec::ErrorKind::Value: type = PyExc_ValueError; break;
        case codec::ErrorKind::Key: type = PyExc_KeyError; break;
        case codec::ErrorKind::NotImplemented: type = PyExc_NotImplementedError; break;
    }
    Ref message(PyUnicode_FromStringAndSize(error.message.data(),
                                            static_cast<Py_ssize_t>(error.message.size())));
    if (!message) return nullptr;
    // Built explicitly so that args is exactly (message,) for every kind.
    Ref exception(PyObject_CallOneArg(type, message.get()));
    if (!exception) return nullptr;
    // PyErr_SetRaisedException steals the reference, hence release().
    PyErr_SetRaisedException(exception.release());
    return nullptr;
}

PyObject* internal_fault_type() {
    if (g_internal_fault == nullptr) {
        g_internal_fault = PyErr_NewExceptionWithDoc(
            "bitloom.InternalFault",
            "A broken internal invariant of bitloom. Derives from BaseException so that "
            "ordinary exception handlers do not swallow it.",
            PyExc_BaseException, nullptr);
    }
    return g_internal_fault;
}

PyObject* raise_internal_fault(const char* message) {
    PyObject* type = internal_fault_type();
    // When the class cannot be created, the exception from that attempt stays set in place of the
    // fault.
    if (type != nullptr) PyErr_SetString(type, message);
    return nullptr;
}

bool pending_passes_through() noexcept {
    // KeyboardInterrupt and SystemExit fail the first test because they are outside Exception;
    // MemoryError and RecursionError are Exception subclasses and so need their own tests.
    return !PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_MemoryError) ||
           PyErr_ExceptionMatches(PyExc_RecursionError);
}

PyObject* exception_text(PyObject* exception) {
    PyObject* text = PyObject_Str(exception);
    if (text != nullptr) return text;
    PyErr_Clear();
    return PyUnicode_FromString("<exception str() failed>");
}

PyObject* reraise_as_value_error() {
    // A caller that reported failure with nothing pending gets a SystemError instead of a
    // ValueError built from nothing.
    if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "bitloom: failure reported without an exception");
        return nullptr;
    }
    if (pending_passes_through()) return nullptr;
    // Taking the exception clears it, so nothing is chained to the new ValueError; for example,
    // KeyError('x') becomes ValueError("KeyError: 'x'").
    Ref exception(PyErr_GetRaisedException());
    Ref name(PyType_GetQualName(Py_TYPE(exception.get())));
    if (!name) return nullptr;
    Ref text(exception_text(exception.get()));
    if (!text) return nullptr;
    Ref message(PyUnicode_FromFormat("%U: %U", name.get(), text.get()));
    if (!message) return nullptr;
    Ref value_error(PyObject_CallOneArg(PyExc_ValueError, message.get()));
    if (!value_error) return nullptr;
    PyErr_SetRaisedException(value_error.release());
    return nullptr;
}

std::string message_text(PyObject* str) {
    // Called while building a message, often with the exception being reworded still pending:
    // that one is kept, whatever happens here.
    PyObject* pending = PyErr_GetRaisedException();
    std::string out;
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) {
        out.assign(data, static_cast<std::size_t>(size));
    } else {
        // A lone surrogate has no UTF-8: it is shown escaped, as repr() shows it.
        PyErr_Clear();
        Ref escaped(PyUnicode_AsEncodedString(str, "utf-8", "backslashreplace"));
        if (escaped) {
            out.assign(PyBytes_AS_STRING(escaped.get()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(escaped.get())));
        } else {
            PyErr_Clear();
        }
    }
    // Restores the exception that was pending, or clears the state when none was, dropping any
    // error raised here.
    PyErr_SetRaisedException(pending);
    return out;
}

}  // namespace bitloom::py
