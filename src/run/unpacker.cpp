/*
 * Turns record fields into Python objects for the unpack runner. decode_field takes the word path
 * when decodes_from_word allows it and otherwise calls decode_object, which switches on the
 * field's value kind. A codec failure from either path is re-raised as the field's decode error
 * from bits::decode_error, while allocation and text failures keep their own exception. Text
 * fields decode by text form through py::decode_text; little-endian fields are byte-reversed
 * first, into a stack buffer of up to 256 bytes or a heap buffer beyond that. Unpacker::start
 * stores the template dict in result, which clear releases with Py_CLEAR, and sizes the memo and
 * word plans per field.
 */
#include "run/unpacker.hpp"

#include <cstring>
#include <memory>
#include <new>

#include "capi/errors.hpp"
#include "capi/text_bridge.hpp"

namespace bitloom::run {
namespace {

// Fields of up to this many bytes are decoded from a buffer on the stack.
constexpr std::size_t kStackBytes = 256;

// ISO-8859-1: every byte is the code point of its value. The str is built in its compact
// form: ASCII when no byte has its top bit set.
PyObject* decode_latin1(const std::uint8_t* field, std::size_t count, bool little) {
    // OR of all bytes: a set top bit in any byte means a code point above 0x7F. For bytes 0x41
    // 0xE9, any = 0xE9 and the str is made with maxchar 0xFF; for 0x41 0x42 it is ASCII.
    std::uint8_t any = 0;
    for (std::size_t i = 0; i < count; ++i) any |= field[i];
    PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(count), (any & 0x80) != 0 ? 0xFF : 0x7F);
    if (text == nullptr) return nullptr;
    Py_UCS1* out = PyUnicode_1BYTE_DATA(text);
    if (little) {
        // A little-endian field stores its bytes last first, so the characters are read back to
        // front: stored c b a gives "abc".
        for (std::size_t i = 0; i < count; ++i) out[i] = field[count - 1 - i];
    } else if (count != 0) {
        std::memcpy(out, field, count);
    }
    return text;
}

}  // namespace

bool Unpacker::start(PyObject* template_dict, const Program& program) noexcept {
    // Clearing first drops the previous template and per-field state before the new program's are
    // set.
    clear();
    result = template_dict;
    try {
        memo.assign(program.fields.size(), Memo{});
        words.resize(program.fields.size());
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (std::size_t i = 0; i < program.fields.size(); ++i) {
        // Whether each field decodes from a word is worked out once here rather than on every
        // unpack.
        memo[i].number = decodes_from_word(program.fields[i]);
    }
    place(program);
    return true;
}

void Unpacker::place(const Program& program) noexcept {
    for (std::size_t i = 0; i < program.fields.size(); ++i) {
        words[i] = bits::word_plan(program.fields[i]);
    }
}

void Unpacker::clear() noexcept {
    Py_CLEAR(result);
    memo.clear();
    words.clear();
}

PyObject* decode_whole_bytes_text(codec::TextForm form, const std::uint8_t* field,
                                  std::size_t count, bool little) {
    // Latin-1 reverses while writing the str, so it needs no reversed copy.
    if (form == codec::TextForm::Iso8859_1) return decode_latin1(field, count, little);
    if (!little) return py::decode_text(form, {field, count});
    std::uint8_t small[kStackBytes];
    std::unique_ptr<std::uint8_t[]> large;
    std::uint8_t* reversed = small;
    // Only fields larger than the stack buffer allocate; new can throw here, since this function
    // is not noexcept.
    if (count > kStackBytes) {
        large.reset(new std::uint8_t[count]);
        reversed = large.get();
    }
    for (std::size_t i = 0; i < count; ++i) reversed[i] = field[count - 1 - i];
    return py::decode_text(form, {reversed, count});
}

PyObject* decode_field(const Field& f, const std::uint8_t* record, std::uint64_t avail) {
    // Starts as Other, so a null result not marked Codec passes its already-set exception through
    // unchanged.
    Failure why = Failure::Other;
    PyObject* value = nullptr;
    if (decodes_from_word(f)) [[likely]] {
        bool decoded = true;
        value = detail::number_object(f, bits::field_value(f, record, avail), decoded);
        if (!decoded) why = Failure::Codec;
    } else {
        value = decode_object(f, record, avail, why);
    }
    // Only codec failures are replaced by the field's decode error; text failures are marked Text
    // and keep the text codec's exception.
    if (value == nullptr && why == Failure::Codec) {
        return py::raise(bits::decode_error(f, record, avail));
    }
    return value;
}

PyObject* decode_object(const Field& f, const std::uint8_t* record, std::uint64_t avail,
                        Failure& why) {
    switch (f.kind) {
        case ValueKind::UInt: {
            std::uint64_t v;
            bits::decode_number(f, record, avail, v);
            return PyLong_FromUnsignedLongLong(v);
        }
        case ValueKind::Int: {
            std::int64_t v;
            if (!bits::decode_number(f, record, avail, v)) [[unlikely]] {
                why = Failure::Codec;
                return nullptr;
            }
            return PyLong_FromLongLong(v);
        }
        case ValueKind::Float: {
            double v;
            if (!bits::decode_number(f, record, avail, v)) [[unlikely]] {
                why = Failure::Codec;
                return nullptr;
            }
            return PyFloat_FromDouble(v);
        }
        case ValueKind::Bytes: {
            PyObject* bytes = PyBytes_FromStringAndSize(nullptr, f.bytes);
            if (bytes == nullptr) return nullptr;
            bits::field_bytes(f, record, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)));
            return bytes;
        }
        case ValueKind::Text: {
            PyObject* text;
            // Byte-aligned text is decoded straight from the record, with no copy unless it must
            // be reversed.
            if (f.whole_bytes) {
                text = decode_whole_bytes_text(f.form, record + f.offset / 8, f.bytes,
                                               f.order == bits::Order::Little);
            } else {
                std::uint8_t small[kStackBytes];
                std::unique_ptr<std::uint8_t[]> large;
                std::uint8_t* image = small;
                if (f.bytes > kStackBytes) {
                    large.reset(new std::uint8_t[f.bytes]);
                    image = large.get();
                }
                // A field that is not byte-aligned is first gathered into a byte image;
                // text_length then gives the bytes of it that are decoded, which may be fewer than
                // f.bytes.
                bits::field_bytes(f, record, image);
                text = py::decode_text(f.form, {image, bits::text_length(f, image)});
            }
            // Marked Text so decode_field leaves the text codec's own exception in place.
            if (text == nullptr) why = Failure::Text;
            return text;
        }
    }
    return nullptr;
}

}  // namespace bitloom::run
