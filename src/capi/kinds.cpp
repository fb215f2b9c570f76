#include "capi/kinds.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace bitloom::py {
namespace {

// obj as an exact-or-subclass int: itself when it is one, else the result of __index__.
inline Ref as_index(PyObject* obj) {
    if (PyLong_Check(obj)) return Ref::borrow(obj);
    return Ref(PyNumber_Index(obj));
}

}  // namespace

bool raise_cast_error(PyObject* obj, const char* expected) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", Py_TYPE(obj)->tp_name,
                 expected);
    return false;
}

namespace {

// The 64-bit conversions of an int. CPython converts to C long by walking the digits directly,
// while its long long conversions go through a general byte-array routine: on LP64 the two
// types are the same width, so the long conversion is tried first. Their overflow messages
// differ, so a failure is redone by the long long conversion, whose message callers see.
bool as_i64(PyObject* number, std::int64_t& out) {
    if constexpr (sizeof(long) == sizeof(std::int64_t)) {
        const long value = PyLong_AsLong(number);
        if (value != -1 || !PyErr_Occurred()) [[likely]] {
            out = value;
            return true;
        }
        PyErr_Clear();
    }
    const long long value = PyLong_AsLongLong(number);
    if (value == -1 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool as_u64(PyObject* number, std::uint64_t& out) {
    if constexpr (sizeof(unsigned long) == sizeof(std::uint64_t)) {
        const unsigned long value = PyLong_AsUnsignedLong(number);
        if (value != static_cast<unsigned long>(-1) || !PyErr_Occurred()) [[likely]] {
            out = value;
            return true;
        }
        PyErr_Clear();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(number);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = value;
    return true;
}

}  // namespace

bool detail::to_i64_any(PyObject* obj, std::int64_t& out) {
    Ref number = as_index(obj);
    return number && as_i64(number.get(), out);
}

bool detail::to_u32_any(PyObject* obj, std::uint32_t& out) {
    std::int64_t value;
    if (!to_i64(obj, value)) return false;
    if (value < 0 || value > std::numeric_limits<std::uint32_t>::max()) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out = static_cast<std::uint32_t>(value);
    return true;
}

bool detail::to_u64_any(PyObject* obj, std::uint64_t& out) {
    Ref number = as_index(obj);
    return number && as_u64(number.get(), out);
}

bool to_u128(PyObject* obj, u128& out) {
    Ref number = as_index(obj);
    if (!number) return false;
    unsigned char buffer[sizeof(u128)] = {};
    const Py_ssize_t needed = PyLong_AsNativeBytes(
        number.get(), buffer, sizeof buffer,
        Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
            Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) return false;  // ValueError for a negative int
    if (static_cast<std::size_t>(needed) > sizeof buffer) {
        PyErr_SetString(PyExc_OverflowError, "Python int larger than 128 bits");
        return false;
    }
    std::memcpy(&out, buffer, sizeof out);
    return true;
}

bool to_f64(PyObject* obj, double& out) {
    if (PyFloat_CheckExact(obj)) {
        out = PyFloat_AS_DOUBLE(obj);
        return true;
    }
    const double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return false;
    out = value;
    return true;
}

bool to_f32(PyObject* obj, float& out) {
    double value;
    if (!to_f64(obj, value)) return false;
    out = narrow_to_f32(value);
    return true;
}

bool to_bool(PyObject* obj, bool& out) {
    if (obj == Py_True || obj == Py_False) {
        out = obj == Py_True;
        return true;
    }
    // NumPy's boolean scalar, recognised by its type name so that NumPy need not be imported.
    const char* name = Py_TYPE(obj)->tp_name;
    if (std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0) {
        const int truth = PyObject_IsTrue(obj);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    return raise_cast_error(obj, "bool");
}

codec::TextView storage_of(PyObject* str) noexcept {
    codec::TextView view;
    view.data = PyUnicode_DATA(str);
    view.length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(str));
    view.kind = static_cast<std::uint8_t>(PyUnicode_KIND(str));
    view.ascii = PyUnicode_IS_ASCII(str);
    return view;
}

bool raise_lone_surrogate(PyObject* str) {
    // CPython's own encoder reports the lone surrogate, with its standard message.
    Ref encoded(PyUnicode_AsEncodedString(str, "utf-8", "strict"));
    if (!encoded) return false;
    PyErr_SetString(PyExc_SystemError, "bitloom: surrogate check disagrees with UTF-8");
    return false;
}

bool to_text(PyObject* obj, codec::TextView& out) {
    if (!PyUnicode_Check(obj)) return raise_cast_error(obj, "str");
    const codec::TextView view = storage_of(obj);
    // Only a two- or four-byte str can hold a surrogate code point.
    unsigned surrogate = 0;  // an integer, not a bool: the reduction then vectorises
    if (view.kind == PyUnicode_2BYTE_KIND) {
        const auto* units = static_cast<const Py_UCS2*>(view.data);
        for (std::size_t i = 0; i < view.length; ++i) surrogate |= (units[i] & 0xF800) == 0xD800;
    } else if (view.kind == PyUnicode_4BYTE_KIND) {
        const auto* units = static_cast<const Py_UCS4*>(view.data);
        for (std::size_t i = 0; i < view.length; ++i) {
            surrogate |= (units[i] & 0xFFFFF800) == 0xD800;
        }
    }
    if (surrogate) return raise_lone_surrogate(obj);
    out = view;
    return true;
}

bool to_str_object(PyObject* obj, PyObject*& out) {
    if (!PyUnicode_Check(obj)) return raise_cast_error(obj, "str");
    out = obj;
    return true;
}

bool to_bytes(PyObject* obj, codec::ByteView& out) {
    if (!PyBytes_Check(obj)) return raise_cast_error(obj, "bytes");
    out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(obj));
    out.size = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    return true;
}

Recipe::Recipe(Recipe&& other) noexcept
    : owner_(std::move(other.owner_)), list_(other.list_), items_(other.items_),
      size_(other.size_), held_(other.held_) {
    if (held_ != 0) {
        std::memcpy(held_items_, other.held_items_, sizeof(PyObject*) * held_);
        items_ = held_items_;
    }
    other.list_ = nullptr;
    other.items_ = nullptr;
    other.size_ = 0;
    other.held_ = 0;
}

Recipe::~Recipe() {
    for (Py_ssize_t i = 0; i < held_; ++i) Py_DECREF(held_items_[i]);
}

bool to_recipe(PyObject* obj, Recipe& out) {
    if (PyUnicode_Check(obj) || !PySequence_Check(obj)) return raise_cast_error(obj, "Sequence");
    if (PyTuple_Check(obj)) {
        out.owner_ = Ref::borrow(obj);
        out.items_ = PySequence_Fast_ITEMS(obj);
        out.size_ = PyTuple_GET_SIZE(obj);
        return true;
    }
    Ref list;
    if (PyList_Check(obj)) {
        // A private copy: the caller's list may be changed by code that runs during the call.
        const Py_ssize_t size = PyList_GET_SIZE(obj);
        if (size <= Recipe::kHeld) {
            out.list_ = obj;
            out.items_ = PySequence_Fast_ITEMS(obj);
            out.size_ = size;
            return true;
        }
        list = Ref(PyList_GetSlice(obj, 0, size));
        if (!list) return false;
    } else {
        Ref iterator(PyObject_GetIter(obj));
        if (!iterator) return false;
        list = Ref(PyList_New(0));
        if (!list) return false;
        while (PyObject* item = PyIter_Next(iterator.get())) {
            const int appended = PyList_Append(list.get(), item);
            Py_DECREF(item);
            if (appended < 0) return false;
        }
        if (PyErr_Occurred()) return false;
    }
    out.items_ = PySequence_Fast_ITEMS(list.get());
    out.size_ = PyList_GET_SIZE(list.get());
    out.owner_ = std::move(list);
    return true;
}

}  // namespace bitloom::py
