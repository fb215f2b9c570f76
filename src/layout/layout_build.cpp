// Layout construction: a list of field dicts compiled into a field program, the plans of its
// fast paths, the normalised field dicts and the names; and the error helpers of every method.

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/encoding_names.hpp"
#include "codec/error.hpp"
#include "codec/narrow.hpp"
#include "layout/parts.hpp"
#include "bits/program.hpp"
#include "layout/suggest.hpp"
#include "bits/unpack_field.hpp"
#include "capi/buffers.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/names.hpp"
#include "capi/recipe.hpp"
#include "capi/ref.hpp"
#include "capi/text_bridge.hpp"
#include "layout/layout_object.hpp"

namespace bitloom::layout::layout_impl {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;

using py::Ref;

// ---- errors ------------------------------------------------------------------------------------

// The UTF-8 text of a str, for messages (empty when it has none).
std::string field_label(PyObject* name) { return "Field '" + py::message_text(name) + "': "; }

// Raises the codec error as its kind, its message prefixed with the field.
[[gnu::cold, gnu::noinline]] PyObject* raise_for(PyObject* name, const codec::CodecError& error) {
    return py::raise({error.kind, field_label(name) + error.message});
}

[[gnu::cold, gnu::noinline]] PyObject* raise_value(PyObject* name, const std::string& message) {
    return raise_for(name, codec::value_error(message));
}

// Re-raises the pending exception with the field named in front of its message: the same type
// when it can be built from a message alone, else ValueError, with the original as the cause.
[[gnu::cold, gnu::noinline]] PyObject* prefix_pending(const std::string& label) {
    if (!PyErr_Occurred() || py::pending_passes_through()) return nullptr;
    Ref original(PyErr_GetRaisedException());
    Ref text(py::exception_text(original.get()));
    if (!text) return nullptr;
    Ref message(PyUnicode_FromFormat("%s%U", label.c_str(), text.get()));
    if (!message) return nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(original.get()));
    const bool plain = type == PyExc_TypeError || type == PyExc_ValueError ||
                       type == PyExc_OverflowError || type == PyExc_NotImplementedError;
    Ref replacement(PyObject_CallOneArg(plain ? type : PyExc_ValueError, message.get()));
    if (!replacement) return nullptr;
    PyException_SetCause(replacement.get(), original.release());
    PyErr_SetRaisedException(replacement.release());
    return nullptr;
}

[[gnu::cold, gnu::noinline]] PyObject* prefix_pending(PyObject* name) { return prefix_pending(field_label(name)); }

[[gnu::cold, gnu::noinline]] bool fail_prefixed(PyObject* name) {
    prefix_pending(name);
    return false;
}

// ---- construction ------------------------------------------------------------------------------

enum KeyIndex { kName, kEncoding, kBits, kByteOrder, kReverseBits, kOffsetBits, kKeyCount };
constexpr std::string_view kKeyNames[] = {"name", "encoding", "bits", "byte_order", "reverse_bits",
                                          "offset_bits"};

// A field's bit count or offset: an int from 0 to `most`. Any other value gets a message naming
// the key and the value (the conversion's own error, a TypeError or OverflowError, is dropped).
bool read_count(PyObject* name, const char* key, PyObject* value, std::uint64_t most,
                std::uint64_t& out) {
    if (PyIndex_Check(value)) {
        std::uint64_t number;
        if (py::to_u64(value, number) && number <= most) {
            out = number;
            return true;
        }
        if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_OverflowError)) {
            PyErr_Clear();
            Ref shown(PyObject_Repr(value));
            if (!shown) return fail_prefixed(name);
            PyErr_Format(PyExc_ValueError, "%s%s must be an int from 0 to %llu, not %U",
                         field_label(name).c_str(), key, static_cast<unsigned long long>(most),
                         shown.get());
            return false;
        }
        return fail_prefixed(name);
    }
    Ref shown(PyObject_Repr(value));
    if (!shown) return fail_prefixed(name);
    PyErr_Format(PyExc_TypeError, "%s%s must be an int from 0 up, not %U (%s)",
                 field_label(name).c_str(), key, shown.get(), Py_TYPE(value)->tp_name);
    return false;
}

// A field dict's values by key, each held by a strong reference: converting one value may run
// Python code that empties the dict (or its copy) and would otherwise free the others.
struct RawField {
    Ref values[kKeyCount];
};

std::string describe(std::size_t index, PyObject* name) {
    if (name != nullptr) return field_label(name);
    return "Field " + std::to_string(index) + ": ";
}

// The field keys as the interned strings made once at import, in KeyIndex order: the keys a
// dict literal spells are these very objects, found by identity.
struct FieldKeys {
    PyObject* key[kKeyCount];
};

FieldKeys field_keys() noexcept {
    const py::RecipeKeys& k = py::recipe_keys();
    return {{k.name, k.encoding, k.bits, k.byte_order, k.reverse_bits, k.offset_bits}};
}

// Which field key `key` is: by identity, then by value for a str made elsewhere (-1: none).
int key_index(PyObject* key, const FieldKeys& keys) {
    for (int k = 0; k < kKeyCount; ++k) {
        if (key == keys.key[k]) return k;
    }
    if (!PyUnicode_Check(key)) return -1;
    for (int k = 0; k < kKeyCount; ++k) {
        if (PyUnicode_CompareWithASCIIString(key, kKeyNames[k].data()) == 0) return k;
    }
    return -1;
}

// Reads the keys of field `index` from `snapshot`, an exact dict owned by the caller.
bool read_keys(PyObject* snapshot, std::size_t index, RawField& out) {
    const FieldKeys keys = field_keys();
    PyObject* name = PyDict_GetItemWithError(snapshot, keys.key[kName]);  // a borrowed str, or null
    if (name == nullptr && PyErr_Occurred()) return false;
    if (name != nullptr && !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "Field %zu: name must be a str, not '%s'", index,
                     Py_TYPE(name)->tp_name);
        return false;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(snapshot, &position, &key, &value)) {
        const int found = key_index(key, keys);
        if (found < 0) {
            if (!PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError, "%skeys must be str, not '%s'",
                             describe(index, name).c_str(), Py_TYPE(key)->tp_name);
                return false;
            }
            const std::string text = py::message_text(key);
            std::string hint;
            if (text == "value") {
                hint = ": a layout holds no values, pack() takes them";
            } else {
                hint = did_you_mean(text, kKeyNames);
                if (hint.empty()) {
                    hint = " (a field takes name, encoding, bits, and optionally byte_order, "
                           "reverse_bits and offset_bits)";
                }
            }
            PyErr_Format(PyExc_ValueError, "%sunknown key '%s'%s", describe(index, name).c_str(),
                         text.c_str(), hint.c_str());
            return false;
        }
        out.values[found] = Ref(Py_NewRef(value));
    }
    for (int k : {kName, kEncoding, kBits}) {
        if (!out.values[k]) {
            PyErr_Format(PyExc_ValueError, "%smissing required key '%s'",
                         describe(index, name).c_str(), kKeyNames[k].data());
            return false;
        }
    }
    return true;
}

// The lower-cased form of a name text (full Unicode lower-casing), or false with an error set
// (for a text that cannot match any spelling, `text` is left empty and true returned).
bool lowered(PyObject* text, std::string& out) {
    char buffer[py::kMaxNameLength];
    std::string_view view;
    switch (py::lower_name(text, buffer, view)) {
        case py::Lowered::Ascii: out.assign(view); return true;
        case py::Lowered::NoMatch: out.clear(); return true;
        case py::Lowered::Error: return false;
    }
    return false;
}

// One field, compiled; its normalised dict is appended to `normalised`.
struct Compiled {
    Field field;
    Ref name;  // interned exact str
    Ref dict;  // the normalised field dict
    bool explicit_offset = false;
};

bool compile_one(std::size_t index, PyObject* item, std::uint64_t cursor, Compiled& out) {
    if (!PyDict_Check(item)) {
        PyErr_Format(PyExc_TypeError, "Field %zu: a field is a dict, not '%s'", index,
                     Py_TYPE(item)->tp_name);
        return false;
    }
    // A private copy: nothing run during construction can change or free what is read.
    Ref snapshot(PyDict_Copy(item));
    if (!snapshot) return false;
    RawField raw;
    if (!read_keys(snapshot.get(), index, raw)) return false;

    out.name = Ref(PyUnicode_FromObject(raw.values[kName].get()));  // an exact str
    if (!out.name) return false;
    PyObject* name_object = out.name.release();
    PyUnicode_InternInPlace(&name_object);
    out.name = Ref(name_object);
    PyObject* name = out.name.get();

    codec::TextView unused;
    PyObject* encoding_text = raw.values[kEncoding].get();
    if (!py::to_text(encoding_text, unused)) return fail_prefixed(name);
    std::string encoding;
    if (!lowered(encoding_text, encoding)) return fail_prefixed(name);

    FieldSpec described;
    if (encoding.empty() || !find_encoding(encoding, described.encoding)) {
        std::string hint;
        if (const char* common = encoding_for_common_name(encoding)) {
            hint = " (did you mean '" + std::string(common) + "'?)";
        } else {
            hint = did_you_mean(encoding, codec::layout_encoding_names());
        }
        raise_value(name, "Unsupported encoding type: " + py::message_text(encoding_text) + hint +
                              "; the encoding names are listed under \"Encoding names\" in "
                              "bitloom's README");
        return false;
    }
    std::uint64_t bits;
    if (!read_count(name, "bits", raw.values[kBits].get(), UINT32_MAX, bits)) return false;
    described.bits = static_cast<std::uint32_t>(bits);

    std::string order = "big";
    if (PyObject* text = raw.values[kByteOrder].get()) {
        if (!py::to_text(text, unused) || !lowered(text, order)) return fail_prefixed(name);
        if (order.empty() || !parse_order(order, described.order)) {
            raise_value(name, "Invalid byte_order '" + py::message_text(text) +
                                  "': must be 'big', 'little' or a byte permutation such as "
                                  "'3412' (one digit per byte, 1 = most significant)");
            return false;
        }
    }
    described.permutation = order;
    if (PyObject* flag = raw.values[kReverseBits].get()) {
        if (!py::to_bool(flag, described.reverse)) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) return fail_prefixed(name);
            PyErr_Clear();
            Ref shown(PyObject_Repr(flag));
            if (!shown) return fail_prefixed(name);
            PyErr_Format(PyExc_TypeError, "%sreverse_bits must be True or False, not %U",
                         field_label(name).c_str(), shown.get());
            return false;
        }
    }
    described.offset = cursor;
    if (PyObject* offset = raw.values[kOffsetBits].get()) {
        if (!read_count(name, "offset_bits", offset, UINT64_MAX, described.offset)) return false;
        out.explicit_offset = true;
    }
    if (u128{described.offset} + described.bits > kMaxRecordBits) {
        raise_value(name, "ends at bit " + std::to_string(static_cast<std::uint64_t>(
                                               std::min<u128>(u128{described.offset} + described.bits,
                                                              ~std::uint64_t{0}))) +
                              ", beyond the largest packet (2**63 bits)");
        return false;
    }

    codec::Result<Field> field = compile_field(described);
    if (!field.ok()) {
        raise_for(name, field.error());
        return false;
    }
    out.field = field.value();

    Ref dict(PyDict_New());
    Ref encoding_object(PyUnicode_FromStringAndSize(encoding.data(),
                                                    static_cast<Py_ssize_t>(encoding.size())));
    Ref order_object(PyUnicode_FromStringAndSize(order.data(), static_cast<Py_ssize_t>(order.size())));
    Ref bits_object(PyLong_FromUnsignedLong(described.bits));
    Ref offset(PyLong_FromUnsignedLongLong(described.offset));
    if (!dict || !encoding_object || !order_object || !bits_object || !offset) return false;
    const FieldKeys keys = field_keys();
    if (PyDict_SetItem(dict.get(), keys.key[kName], name) < 0 ||
        PyDict_SetItem(dict.get(), keys.key[kEncoding], encoding_object.get()) < 0 ||
        PyDict_SetItem(dict.get(), keys.key[kBits], bits_object.get()) < 0 ||
        PyDict_SetItem(dict.get(), keys.key[kByteOrder], order_object.get()) < 0 ||
        PyDict_SetItem(dict.get(), keys.key[kReverseBits], described.reverse ? Py_True : Py_False) < 0) {
        return false;
    }
    // Only an offset given explicitly is kept: a field placed after the previous one stays so
    // when the list is edited and compiled again.
    if (out.explicit_offset && PyDict_SetItem(dict.get(), keys.key[kOffsetBits], offset.get()) < 0) {
        return false;
    }
    out.dict = std::move(dict);
    return true;
}

Py_hash_t mix(Py_hash_t h, std::uint64_t v) {
    auto x = static_cast<std::uint64_t>(h) ^ v;
    x *= 0x9E3779B97F4A7C15ULL;
    x ^= x >> 29;
    return static_cast<Py_hash_t>(x);
}

// What two layouts compare by (beside the names): every compiled property of a field.
bool same_field(const Field& a, const Field& b) {
    return a.offset == b.offset && a.bits == b.bits && a.codec == b.codec && a.order == b.order &&
           a.reverse == b.reverse && a.form == b.form &&
           std::memcmp(a.permutation, b.permutation, sizeof a.permutation) == 0;
}

Py_hash_t field_hash(Py_hash_t h, const Field& f) {
    h = mix(h, f.offset);
    h = mix(h, std::uint64_t{f.bits} << 32 | static_cast<std::uint64_t>(f.codec) << 24 |
                   static_cast<std::uint64_t>(f.order) << 16 | std::uint64_t{f.reverse} << 8 |
                   static_cast<std::uint64_t>(f.form));
    std::uint64_t permutation;
    std::memcpy(&permutation, f.permutation, sizeof permutation);
    return mix(h, permutation);
}

PyObject* build(PyTypeObject* type, PyObject* source) {
    if (PyUnicode_Check(source) || PyBytes_Check(source) || PyDict_Check(source)) {
        return PyErr_Format(PyExc_TypeError, "Layout() takes a sequence of field dicts, not '%s'",
                            Py_TYPE(source)->tp_name);
    }
    // A tuple of our own, even for a list: compiling a field may run Python code (__index__,
    // __bool__, str subclasses), which may change the caller's list but not this tuple, whose
    // references keep every field dict alive.
    Ref iterator(PyObject_GetIter(source));
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return nullptr;
        return PyErr_Format(PyExc_TypeError, "Layout() takes a sequence of field dicts, not '%s'",
                            Py_TYPE(source)->tp_name);
    }
    Ref items(PySequence_Tuple(iterator.get()));
    if (!items) return nullptr;
    const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
    auto program = std::make_unique<Program>();
    program->fields.reserve(static_cast<std::size_t>(count));
    Ref names(PyTuple_New(count));
    Ref fields(PyTuple_New(count));
    Ref index(PyDict_New());
    Ref result(PyDict_New());
    if (!names || !fields || !index || !result) return nullptr;
    std::uint64_t cursor = 0;
    u128 end_bits = 0;  // the furthest end of any field: the layout's size
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        Compiled compiled;
        if (!compile_one(static_cast<std::size_t>(i), item, cursor, compiled)) return nullptr;
        PyObject* name = compiled.name.get();
        const int seen = PyDict_Contains(index.get(), name);
        if (seen < 0) return nullptr;
        if (seen > 0) return raise_value(name, "the name is used by an earlier field");
        Ref position(PyLong_FromSsize_t(i));
        if (!position || PyDict_SetItem(index.get(), name, position.get()) < 0 ||
            PyDict_SetItem(result.get(), name, Py_None) < 0) {
            return nullptr;
        }
        const Field& field = compiled.field;
        cursor = field.end();
        end_bits = std::max<u128>(end_bits, field.end());
        program->fields.push_back(field);
        PyTuple_SET_ITEM(names.get(), i, compiled.name.release());
        PyTuple_SET_ITEM(fields.get(), i, compiled.dict.release());
    }
    program->size_bits = static_cast<std::uint64_t>(end_bits);
    program->size_bytes = static_cast<std::uint64_t>((end_bits + 7) / 8);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
    for (const Field& field : program->fields) {
        if (field.bits != 0) spans.emplace_back(field.offset, field.end());
    }
    std::sort(spans.begin(), spans.end());
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].first < spans[i - 1].second) program->disjoint = false;
    }

    Py_hash_t hash = PyObject_Hash(names.get());
    if (hash == -1) return nullptr;
    for (const Field& field : program->fields) hash = field_hash(hash, field);
    hash = mix(hash, program->size_bits);
    if (hash == -1) hash = -2;

    auto unpacker = std::make_unique<run::Unpacker>();
    if (!unpacker->start(result.release(), *program)) return PyErr_NoMemory();
    auto words = std::make_unique<run::PackWord[]>(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        words[static_cast<std::size_t>(i)] =
            run::pack_word(*program, program->fields[static_cast<std::size_t>(i)]);
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    LayoutObject* layout = as_layout(self);
    layout->program = program.release();
    layout->names = names.release();
    layout->fields = fields.release();
    layout->index = index.release();
    layout->unpacker = unpacker.release();
    layout->words = words.release();
    layout->hash = hash;
    return self;
}

PyObject* layout_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fields", nullptr};
    PyObject* source;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:Layout", const_cast<char**>(keywords),
                                     &source)) {
        return nullptr;
    }
    return py::guarded([&] { return build(type, source); });
}

void layout_dealloc(PyObject* self) {
    LayoutObject* layout = as_layout(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_CLEAR(layout->names);
    Py_CLEAR(layout->fields);
    Py_CLEAR(layout->index);
    delete layout->unpacker;
    layout->unpacker = nullptr;
    delete layout->program;
    layout->program = nullptr;
    delete[] layout->words;
    layout->words = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}


}  // namespace bitloom::layout::layout_impl
