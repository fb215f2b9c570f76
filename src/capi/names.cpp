#include "capi/names.hpp"

#include "capi/ref.hpp"

namespace bitloom::py {

Lowered lower_name(PyObject* text, char (&buffer)[kMaxNameLength], std::string_view& out) {
    Ref lowered;
    PyObject* source = text;
    if (!PyUnicode_IS_ASCII(text)) {
        // Non-ASCII letters may lower-case to ASCII (U+212A KELVIN SIGN gives 'k'); let
        // str.lower() apply the full mapping.
        // str.lower itself, not a subclass's override.
        lowered = Ref(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyUnicode_Type), "lower",
                                          "O", text));
        if (!lowered) return Lowered::Error;
        if (!PyUnicode_Check(lowered.get()) || !PyUnicode_IS_ASCII(lowered.get())) {
            return Lowered::NoMatch;
        }
        source = lowered.get();
    }
    const Py_ssize_t length = PyUnicode_GET_LENGTH(source);
    if (length > static_cast<Py_ssize_t>(kMaxNameLength)) return Lowered::NoMatch;
    const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(source));
    for (Py_ssize_t i = 0; i < length; ++i) {
        const unsigned char c = chars[i];
        buffer[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    out = std::string_view(buffer, static_cast<std::size_t>(length));
    return Lowered::Ascii;
}

ByteOrder parse_byte_order(PyObject* text) {
    char buffer[kMaxNameLength];
    std::string_view name;
    // A length is never negative; saying so keeps the compiler from sizing the copy below as
    // if it could be.
    const auto length = static_cast<std::size_t>(PyUnicode_GET_LENGTH(text));
    if (PyUnicode_IS_ASCII(text) && length <= 6) [[likely]] {
        // Short ASCII text: lower-cased here, without a call into str.lower().
        const auto* chars = static_cast<const unsigned char*>(PyUnicode_DATA(text));
        for (std::size_t i = 0; i < length; ++i) {
            buffer[i] = static_cast<char>(chars[i] | (chars[i] >= 'A' && chars[i] <= 'Z' ? 0x20 : 0));
        }
        name = std::string_view(buffer, length);
    } else {
        switch (lower_name(text, buffer, name)) {
            case Lowered::Ascii: break;
            case Lowered::NoMatch: return ByteOrder::Invalid;
            case Lowered::Error: return ByteOrder::Error;
        }
    }
    if (name == "big") return ByteOrder::Big;
    if (name == "little") return ByteOrder::Little;
    return ByteOrder::Invalid;
}

}  // namespace bitloom::py
