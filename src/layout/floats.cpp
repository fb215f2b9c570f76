// encode_float and decode_float of bitloom_layout: one value of a floating-point format named
// with its width, in either direction. The names are the unpacking direction's spellings of
// the IEEE 754 and legacy float formats (packet/unpack_encodings.*), looked up the same way, and
// the conversions those of the format table (codec/format.hpp).

#include <cstring>
#include <string_view>
#include <vector>

#include "codec/encoding_names.hpp"
#include "codec/format.hpp"
#include "layout/parts.hpp"
#include "layout/suggest.hpp"
#include "codec/unpack_encodings.hpp"
#include "capi/binder.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/names.hpp"
#include "capi/ref.hpp"

namespace bitloom::layout {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;
namespace {

using codec::u128;

// Any object, borrowed from the caller; the routine converts it itself.
bool any_object(PyObject* obj, PyObject*& out) {
    out = obj;
    return true;
}
using AnyObject = py::Kind<PyObject*, any_object>;

// Finds the float format named by `encoding` (a str); false with ValueError set when there is
// none.
bool find_format(PyObject* encoding, const codec::FormatRow*& out) {
    char buffer[py::kMaxNameLength];
    std::string_view lowered;
    switch (py::lower_name(encoding, buffer, lowered)) {
        case py::Lowered::Error: return false;
        case py::Lowered::NoMatch: break;
        case py::Lowered::Ascii: {
            const codec::Decoding* found =
                codec::find_unpack_decoding_ascii(lowered.data(), lowered.size());
            if (found == nullptr) break;
            const codec::FormatRow& row = codec::format_row(found->format);
            if (row.kind != codec::ValueKind::Float) break;
            out = &row;
            return true;
        }
    }
    const std::vector<std::string_view>& float_names = codec::float_format_names();
    std::string hint;
    if (PyUnicode_Check(encoding)) {
        // A family name alone ("ibm") names no width: its formats are the nearest names.
        const std::string text = py::message_text(encoding);
        std::string family;
        for (std::string_view name : float_names) {
            if (name.size() > text.size() && name.starts_with(text) && name[text.size()] == '_') {
                family.append(family.empty() ? "'" : ", '").append(name).append("'");
            }
        }
        hint = family.empty() ? did_you_mean(text, float_names) : " (did you mean " + family + "?)";
    }
    std::string names;
    for (std::string_view name : float_names) names.append(names.empty() ? "" : ", ").append(name);
    PyErr_Format(PyExc_ValueError, "Unsupported float encoding: %R%s; the float encodings are %s",
                 encoding, hint.c_str(), names.c_str());
    return false;
}

// Converts `obj` to a pattern of the format's width; false with an exception set when it is not
// an integer or does not fit.
bool to_pattern(PyObject* obj, PyObject* encoding, std::uint32_t width, u128& out) {
    py::Ref number(PyNumber_Index(obj));
    if (!number) return py::prefix_type_error("pattern");
    unsigned char bytes[sizeof(u128)] = {};
    const Py_ssize_t needed = PyLong_AsNativeBytes(
        number.get(), bytes, sizeof bytes,
        Py_ASNATIVEBYTES_NATIVE_ENDIAN | Py_ASNATIVEBYTES_UNSIGNED_BUFFER |
            Py_ASNATIVEBYTES_REJECT_NEGATIVE);
    if (needed < 0) {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
        PyErr_Clear();  // a negative int: reported below as any other pattern out of range
    } else if (static_cast<std::size_t>(needed) <= sizeof bytes) {
        std::memcpy(&out, bytes, sizeof out);
        if (width == 128 || out >> width == 0) return true;
    }
    PyErr_Format(PyExc_OverflowError,
                 "Pattern out of range for %R: a %u-bit pattern is an int from 0 to 2**%u - 1",
                 encoding, width, width);
    return false;
}

PyObject* pattern_object(u128 pattern) {
    if (pattern >> 64 == 0) return PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(pattern));
    return PyLong_FromUnsignedNativeBytes(&pattern, sizeof pattern, Py_ASNATIVEBYTES_NATIVE_ENDIAN);
}

// The IEEE 754 formats of the `ieee754` names follow the packet functions: binary16 and
// binary32 from the value narrowed to binary32, binary64 as its bit image; binary128 holds every
// binary64 exactly. The legacy formats round the binary64 value directly.
PyObject* encode_float(py::StrObject encoding, py::F64 value) {
    const codec::FormatRow* format;
    if (!find_format(encoding, format)) return nullptr;
    codec::Result<u128> pattern = codec::encode_float(format->format, value);
    if (!pattern) return py::raise(pattern.error());
    return pattern_object(*pattern);
}

// Every pattern of the format decodes; formats wider than binary64 round to nearest even.
PyObject* decode_float(py::StrObject encoding, AnyObject pattern_arg) {
    const codec::FormatRow* format;
    if (!find_format(encoding, format)) return nullptr;
    u128 pattern = 0;
    if (!to_pattern(pattern_arg, encoding, format->width, pattern)) return nullptr;
    return PyFloat_FromDouble(codec::decode_float(format->format, pattern));
}

constexpr py::Param kEncodeParams[] = {{"encoding"}, {"value"}};
constexpr py::Param kDecodeParams[] = {{"encoding"}, {"pattern"}};

// Binding data, filled once per process: CPython keeps pointers to the method definitions.
PyObject* g_encode_keywords[2];
PyObject* g_decode_keywords[2];
py::Signature g_encode_signature;
py::Signature g_decode_signature;

PyMethodDef g_methods[] = {
    {"encode_float",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Entry<encode_float>::call)),
     METH_FASTCALL | METH_KEYWORDS,
     "encode_float(encoding, value)\n--\n\n"
     "The bit pattern of value in the float format named by encoding, as an int.\n\n"
     "encoding names the format with its width ('ibm_f32', 'mil_std_1750a_f48', ...). The value\n"
     "is rounded to nearest, ties to even. ValueError for an unknown encoding, and for a value\n"
     "out of the format's range or a NaN where the format has none."},
    {"decode_float",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&py::Entry<decode_float>::call)),
     METH_FASTCALL | METH_KEYWORDS,
     "decode_float(encoding, pattern)\n--\n\n"
     "The value of a bit pattern (an int) of the float format named by encoding.\n\n"
     "Every pattern of the format's width decodes; reserved operands give NaN and formats wider\n"
     "than binary64 round to nearest, ties to even. ValueError for an unknown encoding,\n"
     "OverflowError for a pattern outside 0 to 2**width - 1."},
};

bool intern_keywords(const py::Param (&params)[2], PyObject* (&keywords)[2]) {
    for (int i = 0; i < 2; ++i) {
        if (keywords[i] == nullptr) keywords[i] = PyUnicode_InternFromString(params[i].name);
        if (keywords[i] == nullptr) return false;
    }
    return true;
}

}  // namespace

int add_float_functions(PyObject* module) {
    if (!intern_keywords(kEncodeParams, g_encode_keywords) ||
        !intern_keywords(kDecodeParams, g_decode_keywords)) {
        return -1;
    }
    g_encode_signature = {"encode_float", kEncodeParams, 2, 2, g_encode_keywords};
    g_decode_signature = {"decode_float", kDecodeParams, 2, 2, g_decode_keywords};
    py::Entry<encode_float>::signature = &g_encode_signature;
    py::Entry<decode_float>::signature = &g_decode_signature;

    // The functions belong to the public package, which re-exports them.
    py::Ref owner(PyUnicode_FromString("bitloom_layout"));
    if (!owner) return -1;
    for (PyMethodDef& method : g_methods) {
        py::Ref function(PyCFunction_NewEx(&method, module, owner.get()));
        if (!function || PyModule_AddObjectRef(module, method.ml_name, function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace bitloom::layout
