#include "python/names.hpp"

#include "python/ref.hpp"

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

}  // namespace bitloom::py
