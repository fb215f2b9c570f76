#include "python/text_bridge.hpp"

#include "codec/single_byte.hpp"
#include "codec/unicode.hpp"
#include "python/errors.hpp"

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

// Validated UTF-16. Text with surrogate pairs is built by CPython's decoder, which is faster at
// combining pairs than our writer; the input is known to be well-formed, and with its byte
// order given the decoder keeps U+FEFF as a character, as the routine does.
PyObject* utf16_str(Result<DecodedText>&& decoded) {
    if (!decoded.ok()) [[unlikely]] return raise(decoded.error());
    const DecodedText& text = decoded.value();
    if (text.max_char <= 0xFFFF) return new_str(text);
    int order = text.form == codec::CodeForm::Utf16Le ? -1 : 1;
    return PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text.bytes.data),
                                 static_cast<Py_ssize_t>(text.bytes.size), "strict", &order);
}

}  // namespace

PyObject* encode_text(TextForm form, const codec::TextView& text) {
    switch (form) {
        case TextForm::Utf8:
            // An ASCII str is its own UTF-8 form.
            if (text.ascii) {
                return PyBytes_FromStringAndSize(static_cast<const char*>(text.data),
                                                 static_cast<Py_ssize_t>(text.length));
            }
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

PyObject* decode_text(TextForm form, codec::ByteView bytes) {
    switch (form) {
        case TextForm::Utf8: {
            // CPython's strict UTF-8 decoder accepts exactly the well-formed UTF-8 that
            // codec::decode_utf8 accepts and builds the same str, faster; its failure is handed
            // to codec::decode_utf8 for the message.
            PyObject* str = PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes.data),
                                                 static_cast<Py_ssize_t>(bytes.size), "strict");
            if (str != nullptr || !PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) return str;
            PyErr_Clear();
            return new_str(codec::decode_utf8(bytes));
        }
        case TextForm::Utf16: return utf16_str(codec::decode_utf16(bytes));
        case TextForm::Utf16Le: return utf16_str(codec::decode_utf16_with_endianness(bytes, true));
        case TextForm::Utf16Be: return utf16_str(codec::decode_utf16_with_endianness(bytes, false));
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
