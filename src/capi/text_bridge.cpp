#include "capi/text_bridge.hpp"

#include "codec/text/single_byte.hpp"
#include "codec/text/forms.hpp"
#include "codec/text/unicode.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"

namespace bitloom::py {
namespace {

using codec::DecodedText;
using codec::EncodedText;
using codec::Result;
using codec::TextForm;

// Every bytes and str result is allocated once, at its final size, and written in place.

PyObject* new_bytes(const EncodedText& encoded) {
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoded.size));
    if (bytes == nullptr) return nullptr;
    codec::write_bytes(encoded, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)));
    return bytes;
}

// Above this many bytes at most, UTF-8 is written into a result of the largest size the text
// can need, which is then shrunk in place: cheaper than a measuring pass over a long text.
constexpr std::size_t kMeasureLimit = 2048;

// Above this many bytes, UTF-8 is decoded by codec::decode_utf8 when that works in vector blocks
// (faster than CPython's decoder on text beyond ASCII).
constexpr std::size_t kOwnUtf8Limit = 64;

// UTF-8 of a long text, written into a result of the largest size it can need and then shrunk
// in place. With `checked`, the text is read straight from a str's storage: one holding a
// surrogate gives nullptr with no exception set.
PyObject* long_utf8(const codec::TextView& text, bool checked = false) {
    PyObject* bytes =
        PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(codec::utf8_size_bound(text)));
    if (bytes == nullptr) return nullptr;
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
    std::size_t size;
    if (!checked) {
        size = codec::write_utf8(text, out);
    } else if (!codec::write_utf8_checked(text, out, size)) {
        Py_DECREF(bytes);
        return nullptr;
    }
    if (_PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(size)) < 0) return nullptr;
    return bytes;
}

PyObject* new_bytes(Result<EncodedText>&& encoded) {
    if (!encoded.ok()) [[unlikely]] return raise(encoded.error());
    return new_bytes(encoded.value());
}

PyObject* new_str(const DecodedText& decoded) {
    PyObject* str = PyUnicode_New(static_cast<Py_ssize_t>(decoded.length),
                                  static_cast<Py_UCS4>(decoded.max_char));
    if (str == nullptr) return nullptr;
    codec::write_code_points(decoded, PyUnicode_DATA(str),
                             static_cast<unsigned>(PyUnicode_KIND(str)));
    return str;
}

PyObject* new_str(Result<DecodedText>&& decoded) {
    if (!decoded.ok()) [[unlikely]] return raise(decoded.error());
    return new_str(decoded.value());
}

}  // namespace

PyObject* encode_text(TextForm form, const codec::TextView& text) {
    if (is_own_form(form, text)) {
        return PyBytes_FromStringAndSize(static_cast<const char*>(text.data),
                                         static_cast<Py_ssize_t>(text.length));
    }
    switch (form) {
        case TextForm::Utf8:
            if (codec::utf8_size_bound(text) > kMeasureLimit) return long_utf8(text);
            return new_bytes(codec::encode_utf8(text));
        case TextForm::Utf16: return new_bytes(codec::encode_utf16(text));
        case TextForm::Utf16Le: return new_bytes(codec::encode_utf16le(text));
        case TextForm::Utf16Be: return new_bytes(codec::encode_utf16be(text));
        case TextForm::Utf32: return new_bytes(codec::encode_utf32(text));
        case TextForm::Utf32Le: return new_bytes(codec::encode_utf32le(text));
        case TextForm::Utf32Be: return new_bytes(codec::encode_utf32be(text));
        case TextForm::UsAscii: return new_bytes(codec::encode_us_ascii(text));
        case TextForm::Iso8859_1: return new_bytes(codec::encode_iso_8859_1(text));
        case TextForm::Windows1252: return new_bytes(codec::encode_windows_1252(text));
    }
    return raise_internal_fault("unknown text form");
}

PyObject* encode_unicode_str(TextForm form, PyObject* str) {
    codec::ByteForm byte_form = codec::ByteForm::Utf16Be;
    bool bom = false;
    switch (form) {
        case TextForm::Utf16: bom = true; break;
        case TextForm::Utf16Be: break;
        case TextForm::Utf16Le: byte_form = codec::ByteForm::Utf16Le; break;
        case TextForm::Utf32: bom = true; [[fallthrough]];
        case TextForm::Utf32Be: byte_form = codec::ByteForm::Utf32Be; break;
        case TextForm::Utf32Le: byte_form = codec::ByteForm::Utf32Le; break;
        default: return raise_internal_fault("not a UTF-16 or UTF-32 form");
    }
    EncodedText encoded;
    if (!codec::measure_checked(storage_of(str), byte_form, bom, encoded)) [[unlikely]] {
        raise_lone_surrogate(str);
        return nullptr;
    }
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(encoded.size));
    if (bytes == nullptr) return nullptr;
    auto* out = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes));
    if (!codec::write_bytes_checked(encoded, out)) [[unlikely]] {
        Py_DECREF(bytes);
        raise_lone_surrogate(str);
        return nullptr;
    }
    return bytes;
}

PyObject* encode_utf8_str(PyObject* str) {
    if (PyUnicode_IS_ASCII(str)) {
        return PyBytes_FromStringAndSize(static_cast<const char*>(PyUnicode_DATA(str)),
                                         PyUnicode_GET_LENGTH(str));
    }
    const codec::TextView text = storage_of(str);
    if (text.kind != 1 && codec::utf8_in_blocks() &&
        codec::utf8_size_bound(text) > kMeasureLimit) {
        PyObject* bytes = long_utf8(text, true);
        if (bytes != nullptr || PyErr_Occurred()) return bytes;
        // A lone surrogate: CPython's encoder below raises the standard error.
    }
    // Leaves no UTF-8 copy cached in the str (unlike PyUnicode_AsUTF8AndSize).
    return PyUnicode_AsUTF8String(str);
}

PyObject* decode_text(TextForm form, codec::ByteView bytes) {
    switch (form) {
        case TextForm::Utf8: {
            if (codec::utf8_in_blocks() && bytes.size > kOwnUtf8Limit) {
                return new_str(codec::decode_utf8(bytes));
            }
            // CPython's strict UTF-8 decoder accepts exactly the well-formed UTF-8 that
            // codec::decode_utf8 accepts and builds the same str, faster; its failure is handed
            // to codec::decode_utf8 for the message.
            PyObject* str = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data),
                                                 static_cast<Py_ssize_t>(bytes.size), "strict");
            if (str != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return str;
            PyErr_Clear();
            return new_str(codec::decode_utf8(bytes));
        }
        case TextForm::Utf16: return new_str(codec::decode_utf16(bytes));
        case TextForm::Utf16Le: return new_str(codec::decode_utf16_with_endianness(bytes, true));
        case TextForm::Utf16Be: return new_str(codec::decode_utf16_with_endianness(bytes, false));
        case TextForm::Utf32: return new_str(codec::decode_utf32(bytes));
        case TextForm::Utf32Le: return new_str(codec::decode_utf32_with_endianness(bytes, true));
        case TextForm::Utf32Be: return new_str(codec::decode_utf32_with_endianness(bytes, false));
        case TextForm::UsAscii: return new_str(codec::decode_us_ascii(bytes));
        case TextForm::Iso8859_1: return new_str(codec::latin1_text(bytes));
        case TextForm::Windows1252: return new_str(codec::decode_windows_1252(bytes));
    }
    return raise_internal_fault("unknown text form");
}

}  // namespace bitloom::py
