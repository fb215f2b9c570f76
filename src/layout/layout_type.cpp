// The Layout type of bitloom_layout: a field list compiled once into a field program
// (layout/program.hpp), with pack, unpack and the introspection around them.
//
// A Layout never changes after construction. Besides the program it keeps the field names as
// interned str objects (the keys of every result and the identities pack matches keys against),
// the normalised field dicts, and for unpack a template result dict whose values are the objects
// decoded last, each with the raw field bits it came from: a field whose bits did not change
// since the previous call reuses its object, and the result is a copy of the template.

#include <Python.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/error.hpp"
#include "codec/narrow.hpp"
#include "layout/parts.hpp"
#include "layout/program.hpp"
#include "layout/suggest.hpp"
#include "packet/unpack_field.hpp"
#include "python/buffers.hpp"
#include "python/errors.hpp"
#include "python/kinds.hpp"
#include "python/names.hpp"
#include "python/quiet.hpp"
#include "python/ref.hpp"
#include "python/text_bridge.hpp"

namespace bitloom::layout {
namespace {

using py::Ref;

// Every field ends at or before this bit, the end of the largest packet pack_parameters makes
// (2^60 bytes): a field position plus the bit shift of an unpack offset stays within 64 bits.
constexpr u128 kMaxRecordBits = u128{1} << 63;

// Fields of up to this many bytes are decoded from a buffer on the stack.
constexpr std::size_t kStackBytes = 256;

// What unpack remembers of a field between calls.
struct Last {
    u128 raw = 0;        // the field's bits, as read
    bool valid = false;  // the template holds the value decoded from `raw`
};

// How pack may write a field in one step: OR its value, shifted into place, into the big-endian
// 64-bit word at byte `index` of a zeroed packet. Possible for a big-endian field of a common
// codec that lies inside one such word wholly inside the packet, when no fields overlap.
enum class Direct : std::uint8_t { None, Unsigned, TwosComplement, F16, F32, F64 };

struct Plan {
    Direct how = Direct::None;
    std::uint8_t shift = 0;  // 64 - offset % 8 - w
    std::uint64_t index = 0;
    std::uint64_t mask = 0;  // the low w bits
    std::int64_t min = 0;    // the values taken directly (Unsigned: 0 to max as unsigned)
    std::int64_t max = 0;
    // Unpack reads the field's raw bits (1 to 64 of them) from that word in one step: shifted
    // left by `left`, then right by `right`.
    bool word_read = false;
    std::uint8_t left = 0;
    std::uint8_t right = 0;
};

Plan plan_for(const Program& program, const Field& f) {
    Plan plan;
    const std::uint64_t offset = f.offset % 8;
    plan.index = f.offset / 8;
    if (f.bits != 0 && offset + f.bits <= 64) {
        plan.word_read = true;
        plan.left = static_cast<std::uint8_t>(offset);
        plan.right = static_cast<std::uint8_t>(64 - f.bits);
    }
    if (!program.disjoint || f.order != Order::Big || f.reverse || f.bits == 0 ||
        offset + f.bits > 64 || f.offset / 8 + 8 > program.size_bytes) {
        return plan;
    }
    switch (f.codec) {
        case Codec::Unsigned: plan.how = Direct::Unsigned; break;
        case Codec::TwosComplement: plan.how = Direct::TwosComplement; break;
        case Codec::F16: plan.how = Direct::F16; break;
        case Codec::F32: plan.how = Direct::F32; break;
        case Codec::F64: plan.how = Direct::F64; break;
        default: return plan;
    }
    plan.shift = static_cast<std::uint8_t>(64 - offset - f.bits);
    plan.index = f.offset / 8;
    plan.mask = f.bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << f.bits) - 1;
    plan.min = f.imin;
    plan.max = f.codec == Codec::Unsigned ? static_cast<std::int64_t>(f.umax) : f.imax;
    return plan;
}

struct LayoutObject {
    PyObject_HEAD
    Program* program;
    PyObject* names;       // tuple of interned exact str, in field order
    PyObject* fields;      // tuple of normalised dicts (never handed out: copies are)
    PyObject* index;       // dict: name -> field index (int)
    PyObject* result;      // the template result dict: name -> last decoded value
    Last* last;            // one per field
    Plan* plans;           // one per field
    std::uint64_t word_reads_need;  // bytes from the record start that every word read needs
    Py_hash_t hash;
};

LayoutObject* as_layout(PyObject* self) { return reinterpret_cast<LayoutObject*>(self); }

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
    Ref text(PyObject_Str(original.get()));
    if (!text) {
        PyErr_Clear();
        text = Ref(PyUnicode_FromString("<exception str() failed>"));
        if (!text) return nullptr;
    }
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

[[gnu::cold]] PyObject* prefix_pending(PyObject* name) { return prefix_pending(field_label(name)); }

[[gnu::cold]] bool fail_prefixed(PyObject* name) {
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

// Reads the keys of field `index` from `snapshot`, an exact dict owned by the caller.
bool read_keys(PyObject* snapshot, std::size_t index, RawField& out) {
    PyObject* name = PyDict_GetItemString(snapshot, "name");  // a borrowed str, or null
    if (name != nullptr && !PyUnicode_Check(name)) {
        PyErr_Format(PyExc_TypeError, "Field %zu: name must be a str, not '%s'", index,
                     Py_TYPE(name)->tp_name);
        return false;
    }
    Py_ssize_t position = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(snapshot, &position, &key, &value)) {
        int found = -1;
        if (PyUnicode_Check(key)) {
            for (int k = 0; k < kKeyCount; ++k) {
                if (PyUnicode_CompareWithASCIIString(key, kKeyNames[k].data()) == 0) found = k;
            }
        }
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
            hint = did_you_mean(encoding, kEncodingNames);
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
    if (PyDict_SetItemString(dict.get(), "name", name) < 0 ||
        PyDict_SetItemString(dict.get(), "encoding", encoding_object.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "bits", bits_object.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "byte_order", order_object.get()) < 0 ||
        PyDict_SetItemString(dict.get(), "reverse_bits", described.reverse ? Py_True : Py_False) < 0) {
        return false;
    }
    // Only an offset given explicitly is kept: a field placed after the previous one stays so
    // when the list is edited and compiled again.
    if (out.explicit_offset && PyDict_SetItemString(dict.get(), "offset_bits", offset.get()) < 0) {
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
           a.reverse == b.reverse && a.form == b.form && a.format == b.format &&
           std::memcmp(a.permutation, b.permutation, sizeof a.permutation) == 0;
}

Py_hash_t field_hash(Py_hash_t h, const Field& f) {
    h = mix(h, f.offset);
    h = mix(h, std::uint64_t{f.bits} << 32 | static_cast<std::uint64_t>(f.codec) << 24 |
                   static_cast<std::uint64_t>(f.order) << 16 | std::uint64_t{f.reverse} << 8 |
                   static_cast<std::uint64_t>(f.form));
    h = mix(h, static_cast<std::uint64_t>(f.format));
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

    auto last = std::make_unique<Last[]>(static_cast<std::size_t>(count));
    auto plans = std::make_unique<Plan[]>(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        plans[static_cast<std::size_t>(i)] = plan_for(*program, program->fields[static_cast<std::size_t>(i)]);
    }
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    LayoutObject* layout = as_layout(self);
    layout->program = program.release();
    layout->names = names.release();
    layout->fields = fields.release();
    layout->index = index.release();
    layout->result = result.release();
    layout->last = last.release();
    layout->word_reads_need = 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Plan& plan = plans[static_cast<std::size_t>(i)];
        if (plan.word_read) layout->word_reads_need = std::max(layout->word_reads_need, plan.index + 8);
    }
    layout->plans = plans.release();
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
    Py_CLEAR(layout->result);
    delete layout->program;
    layout->program = nullptr;
    delete[] layout->last;
    delete[] layout->plans;
    layout->last = nullptr;
    type->tp_free(self);
    Py_DECREF(type);
}

// ---- pack --------------------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject* missing_value(PyObject* name) {
    return PyErr_Format(PyExc_ValueError, "Field '%U': no value given", name);
}

[[gnu::cold, gnu::noinline]] PyObject* unknown_name(LayoutObject* layout, PyObject* key) {
    if (!PyUnicode_Check(key)) {
        return PyErr_Format(PyExc_ValueError, "No field named %R in the layout", key);
    }
    std::vector<std::string> names;
    const Py_ssize_t count = PyTuple_GET_SIZE(layout->names);
    for (Py_ssize_t i = 0; i < count; ++i) {
        names.push_back(py::message_text(PyTuple_GET_ITEM(layout->names, i)));
    }
    const std::string hint = did_you_mean(py::message_text(key), names);
    return PyErr_Format(PyExc_ValueError, "No field named '%U' in the layout%s", key, hint.c_str());
}

// Raises the error of an integer field's value that did not convert to a 64-bit int: an int out
// of the field's range gets the range (ValueError, as every value out of range), any other
// value names what was given.
[[gnu::cold, gnu::noinline]] bool integer_refused(const Field& f, PyObject* name, PyObject* value) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError) && PyIndex_Check(value)) {
        PyErr_Clear();
        Ref number(PyNumber_Index(value));
        if (!number) return fail_prefixed(name);
        long long small;
        if (py::detail::compact_value(number.get(), small) ||
            (small = PyLong_AsLongLong(number.get()), !PyErr_Occurred())) {
            // Fits 64 signed bits: negative for an unsigned field, where the codec says so.
            raise_for(name, encode_int_error(f, small));
            return false;
        }
        PyErr_Clear();
        Ref zero(PyLong_FromLong(0));
        if (!zero) return false;
        const int negative = PyObject_RichCompareBool(number.get(), zero.get(), Py_LT);
        if (negative < 0) return false;
        Ref shown(PyObject_Repr(number.get()));
        if (!shown) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) return false;
            PyErr_Clear();  // too many digits to show
            shown = Ref(PyUnicode_FromString(negative ? "(a negative int of more than 4300 digits)"
                                                      : "(an int of more than 4300 digits)"));
            if (!shown) return false;
        }
        if (f.kind == ValueKind::Int && f.imin < f.imax) {
            PyErr_Format(PyExc_ValueError, "%sValue %U out of range for %u bits (range: %lld to %lld)",
                         field_label(name).c_str(), shown.get(), f.bits,
                         static_cast<long long>(f.imin), static_cast<long long>(f.imax));
        } else if (negative && f.kind == ValueKind::UInt) {
            PyErr_Format(PyExc_ValueError, "%sValue %U is negative: an unsigned field holds 0 to %llu",
                         field_label(name).c_str(), shown.get(), static_cast<unsigned long long>(f.umax));
        } else if (negative) {
            PyErr_Format(PyExc_ValueError, "%sValue %U is too small for %u bits",
                         field_label(name).c_str(), shown.get(), f.bits);
        } else {
            PyErr_Format(PyExc_ValueError, "%sValue %U is too large for %u bits",
                         field_label(name).c_str(), shown.get(), f.bits);
        }
        return false;
    }
    if (PyErr_ExceptionMatches(PyExc_TypeError) && !PyIndex_Check(value)) {
        PyErr_Clear();
        Ref shown(PyObject_Repr(value));
        if (!shown) return fail_prefixed(name);
        PyErr_Format(PyExc_TypeError, "%san integer field takes an int, not %U (%s)",
                     field_label(name).c_str(), shown.get(), Py_TYPE(value)->tp_name);
        return false;
    }
    return fail_prefixed(name);
}

// The encoded text or bytes of a byte field's value, kept until it is written.
struct ByteValue {
    const std::uint8_t* data = nullptr;
    std::uint64_t size = 0;
    Ref holder;  // the bytes object that owns `data`, when one was made
};

bool check_bytes_fit(const Field& f, PyObject* name, const ByteValue& out) {
    if (!bytes_fit(f, out.data, out.size)) {
        std::uint64_t needed = 8 * out.size;
        if (out.size == f.bytes) needed -= static_cast<std::uint64_t>(__builtin_clz(out.data[0]) - 24);
        raise_value(name, "the value needs " + std::to_string(needed) + " bits, the field has " +
                              std::to_string(f.bits));
        return false;
    }
    return true;
}

bool byte_value(const Field& f, PyObject* name, PyObject* value, ByteValue& out) {
    if (f.codec == Codec::Text) {
        codec::TextView text;
        if (!py::to_text(value, text)) return fail_prefixed(name);
        if (py::is_own_form(f.form, text)) {
            out.data = static_cast<const std::uint8_t*>(text.data);
            out.size = text.length;
        } else {
            out.holder = Ref(py::encode_text(f.form, text));
            if (!out.holder) return fail_prefixed(name);
            out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.holder.get()));
            out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(out.holder.get()));
        }
        if (!bytes_fit(f, out.data, out.size)) {
            raise_value(name, "the text needs " + std::to_string(8 * out.size) +
                                  " bits, the field has " + std::to_string(f.bits));
            return false;
        }
        return true;
    }
    if (PyBytes_Check(value)) {
        out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
        out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(value));
    } else if (PyByteArray_Check(value)) {
        out.data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
        out.size = static_cast<std::uint64_t>(PyByteArray_GET_SIZE(value));
    } else if (PyUnicode_Check(value) || !PySequence_Check(value)) {
        // A number is no bytes value, even where it exports its own bytes (NumPy scalars).
        py::raise_cast_error(value, "bytes");
        return fail_prefixed(name);
    } else if (PyObject_CheckBuffer(value)) {
        // Copied from one view, refused if it holds objects: their bytes are addresses.
        Py_buffer view;
        if (PyObject_GetBuffer(value, &view, PyBUF_FULL_RO) < 0) return fail_prefixed(name);
        if (py::holds_objects(view.format)) {
            py::raise_holds_objects("the value", view.format);
        } else if ((out.holder = Ref(PyBytes_FromStringAndSize(nullptr, view.len))) &&
                   PyBuffer_ToContiguous(PyBytes_AS_STRING(out.holder.get()), &view, view.len,
                                         'C') == 0) {
            PyBuffer_Release(&view);
            out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.holder.get()));
            out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(out.holder.get()));
            return check_bytes_fit(f, name, out);
        }
        PyBuffer_Release(&view);
        return fail_prefixed(name);
    } else {
        out.holder = Ref(PyBytes_FromObject(value));
        if (!out.holder) return fail_prefixed(name);
        out.data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(out.holder.get()));
        out.size = static_cast<std::uint64_t>(PyBytes_GET_SIZE(out.holder.get()));
    }
    return check_bytes_fit(f, name, out);
}

// Encodes one value and writes its field into the packet. `value` is held by the caller.
[[gnu::noinline]] bool put_field_general(const Field& f, PyObject* name, PyObject* value,
                                         std::uint8_t* data, std::uint64_t size) {
    std::uint64_t field;
    switch (f.kind) {
        case ValueKind::UInt: {
            std::uint64_t number;
            if (!py::to_u64(value, number)) return integer_refused(f, name, value);
            if (!encode_uint(f, number, field)) [[unlikely]] {
                raise_for(name, encode_uint_error(f, number));
                return false;
            }
            put_value(f, data, size, field);
            return true;
        }
        case ValueKind::Int: {
            std::int64_t number;
            if (!py::to_i64(value, number)) return integer_refused(f, name, value);
            if (!encode_int(f, number, field)) [[unlikely]] {
                raise_for(name, encode_int_error(f, number));
                return false;
            }
            put_value(f, data, size, field);
            return true;
        }
        case ValueKind::Float: {
            double number;
            if (!py::to_f64(value, number)) return fail_prefixed(name);
            codec::Result<u128> encoded = encode_float(f, number);
            if (!encoded.ok()) [[unlikely]] {
                raise_for(name, encoded.error());
                return false;
            }
            put_value128(f, data, size, encoded.value());
            return true;
        }
        case ValueKind::Bytes:
        case ValueKind::Text: {
            ByteValue bytes;
            if (!byte_value(f, name, value, bytes)) return false;
            put_bytes(f, data, size, bytes.data, bytes.size);
            return true;
        }
    }
    return false;
}

// The same, with the common cases inline: a small int for an unsigned or two's complement
// field in range, a float for an IEEE 754 field of up to 64 bits.
[[gnu::always_inline]] inline bool put_field(const Field& f, PyObject* name, PyObject* value,
                                             std::uint8_t* data, std::uint64_t size) {
    long long small;
    switch (f.codec) {
        case Codec::Unsigned:
            if (py::detail::compact_value(value, small) && small >= 0 &&
                static_cast<std::uint64_t>(small) <= f.umax) [[likely]] {
                put_value(f, data, size, static_cast<std::uint64_t>(small));
                return true;
            }
            break;
        case Codec::TwosComplement:
            if (py::detail::compact_value(value, small) && small >= f.imin && small <= f.imax)
                [[likely]] {
                put_value(f, data, size, static_cast<std::uint64_t>(small));
                return true;
            }
            break;
        case Codec::F16:
        case Codec::F32:
        case Codec::F64:
            if (PyFloat_CheckExact(value)) [[likely]] {
                const double number = PyFloat_AS_DOUBLE(value);
                const std::uint64_t field =
                    f.codec == Codec::F64   ? codec::encode_ieee754_f64(number)
                    : f.codec == Codec::F32 ? codec::encode_ieee754_f32(codec::narrow_to_f32(number))
                                            : codec::encode_ieee754_f16(codec::narrow_to_f32(number));
                put_value(f, data, size, field);
                return true;
            }
            break;
        case Codec::PackedBcd:
            if (py::detail::compact_value(value, small) && small >= 0 &&
                static_cast<std::uint64_t>(small) <= f.umax) [[likely]] {
                put_value(f, data, size, codec::packed_bcd_field(static_cast<std::uint64_t>(small)));
                return true;
            }
            break;
        case Codec::Text:
            // An ASCII str that fits, in a form where it is its own encoding.
            if (PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value) &&
                codec::ascii_is_own(f.form) &&
                static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)) <= f.bits / 8) [[likely]] {
                put_bytes(f, data, size, PyUnicode_1BYTE_DATA(value),
                          static_cast<std::uint64_t>(PyUnicode_GET_LENGTH(value)));
                return true;
            }
            break;
        default: break;
    }
    return put_field_general(f, name, value, data, size);
}

// The values of a call, one strong reference per field, in field order.
class Values {
public:
    explicit Values(std::size_t count) : count_(count) {
        if (count > kInline) {
            heap_.reset(new PyObject*[count]);
            slots_ = heap_.get();
        }
        std::fill(slots_, slots_ + count, nullptr);
    }
    Values(const Values&) = delete;
    Values& operator=(const Values&) = delete;
    ~Values() {
        for (std::size_t i = 0; i < count_; ++i) Py_XDECREF(slots_[i]);
    }
    PyObject*& operator[](std::size_t i) noexcept { return slots_[i]; }

private:
    static constexpr std::size_t kInline = 64;
    std::size_t count_;
    PyObject* inline_[kInline];
    PyObject** slots_ = inline_;
    std::unique_ptr<PyObject*[]> heap_;
};

// The field index of an exact str key: by identity with the interned names first (starting at
// the field the dict's order suggests), then by content. -1 when no field has the name.
Py_ssize_t field_of(LayoutObject* layout, PyObject* key, Py_ssize_t guess) {
    PyObject* const* names = &PyTuple_GET_ITEM(layout->names, 0);
    const Py_ssize_t count = PyTuple_GET_SIZE(layout->names);
    if (guess < count && names[guess] == key) [[likely]] return guess;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (names[i] == key) return i;
    }
    // An exact str key compared with exact str names: no Python code runs.
    PyObject* position = PyDict_GetItemWithError(layout->index, key);
    if (position == nullptr) return PyErr_Occurred() ? -2 : -1;
    return PyLong_AsSsize_t(position);
}

// Walks an exact dict whose keys are all exact str, handing each value to visit(field index,
// value), which returns 1 to go on, 0 to give up or -1 on error. Returns 1 when the walk
// ends, 0 when a key is not an exact str or visit gave up (nothing raised), -1 with an
// exception set.
//
// No Python code runs during the walk, neither here nor in visit: the walk's position and the
// borrowed keys and values stay the dict's own only while nothing can change it.
template <class Visit>
int walk_exact(LayoutObject* layout, PyObject* dict, Visit&& visit) {
    const py::QuietScope quiet("Layout's walk of a dict", dict);
    Py_ssize_t position = 0;
    Py_ssize_t walked = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &position, &key, &value)) {
        if (!PyUnicode_CheckExact(key)) [[unlikely]] return 0;
        const Py_ssize_t i = field_of(layout, key, walked++);
        if (i < 0) [[unlikely]] {
            if (i == -1) unknown_name(layout, key);
            return -1;
        }
        const int outcome = visit(static_cast<std::size_t>(i), value);
        if (outcome <= 0) [[unlikely]] return outcome;
    }
    return 1;
}

// Collects the values of an exact dict, each by a strong reference.
int collect_exact(LayoutObject* layout, PyObject* dict, Values& values) {
    return walk_exact(layout, dict, [&](std::size_t i, PyObject* value) {
        values[i] = Py_NewRef(value);
        return 1;
    });
}

// Any mapping: its keys listed, each checked against the names, then every field's value
// looked up. Python code may run anywhere here; everything is held by strong references.
bool collect_general(LayoutObject* layout, PyObject* mapping, Values& values) {
    Ref keys(PyMapping_Keys(mapping));
    if (!keys) return false;
    const Py_ssize_t count = PyList_GET_SIZE(keys.get());
    for (Py_ssize_t k = 0; k < count; ++k) {
        Ref key = Ref::borrow(PyList_GET_ITEM(keys.get(), k));
        int known = 0;
        if (PyUnicode_Check(key.get())) {
            Ref plain(PyUnicode_FromObject(key.get()));  // an exact str: its own hash and ==
            if (!plain) return false;
            known = PyDict_Contains(layout->index, plain.get());
            if (known < 0) return false;
        }
        if (known == 0) {
            unknown_name(layout, key.get());
            return false;
        }
    }
    const Py_ssize_t fields = PyTuple_GET_SIZE(layout->names);
    for (Py_ssize_t i = 0; i < fields; ++i) {
        PyObject* name = PyTuple_GET_ITEM(layout->names, i);
        PyObject* value = PyObject_GetItem(mapping, name);
        if (value == nullptr) {
            if (!PyErr_ExceptionMatches(PyExc_KeyError)) return false;
            PyErr_Clear();
            continue;  // reported as missing below
        }
        values[static_cast<std::size_t>(i)] = value;
    }
    return true;
}

// Whether converting `value` for the field runs no Python code.
inline bool converts_quietly(const Field& f, PyObject* value) noexcept {
    switch (f.kind) {
        case ValueKind::UInt:
        case ValueKind::Int: return PyLong_Check(value);
        case ValueKind::Float: return PyFloat_Check(value) || PyLong_CheckExact(value);
        case ValueKind::Text: return PyUnicode_Check(value);
        case ValueKind::Bytes: return PyBytes_Check(value) || PyByteArray_Check(value);
    }
    return false;
}

// The one-walk way: an exact dict holding exactly one exact str key per field, with values
// whose conversions run no Python code (as walk_exact requires), packed in the
// dict's order straight into the packet; the layout's fields share no bit, so the order does
// not matter. 1: packed; 0: not such a dict, nothing raised (the packet is to be cleared and
// built the general way); -1: an error is raised.
int pack_in_one_walk(LayoutObject* layout, PyObject* dict, std::uint8_t* data,
                     std::uint64_t size) {
    const Program& program = *layout->program;
    if (!program.disjoint ||
        PyDict_GET_SIZE(dict) != static_cast<Py_ssize_t>(program.fields.size())) {
        return 0;
    }
    const Plan* plans = layout->plans;
    return walk_exact(layout, dict, [&](std::size_t i, PyObject* value) {
        const Plan& plan = plans[i];
        std::uint64_t field = 0;
        long long small;
        bool direct = false;
        switch (plan.how) {
            case Direct::None: break;
            case Direct::Unsigned:
                // plan.max holds the field's largest value as unsigned bits (-1 for 64 bits).
                direct = py::detail::compact_value(value, small) && small >= 0 &&
                         static_cast<std::uint64_t>(small) <= static_cast<std::uint64_t>(plan.max);
                field = static_cast<std::uint64_t>(small);
                break;
            case Direct::TwosComplement:
                direct = py::detail::compact_value(value, small) && small >= plan.min &&
                         small <= plan.max;
                field = static_cast<std::uint64_t>(small) & plan.mask;
                break;
            case Direct::F16:
            case Direct::F32:
            case Direct::F64:
                direct = PyFloat_CheckExact(value);
                if (direct) {
                    const double number = PyFloat_AS_DOUBLE(value);
                    field = plan.how == Direct::F64 ? codec::encode_ieee754_f64(number)
                            : plan.how == Direct::F32
                                ? codec::encode_ieee754_f32(codec::narrow_to_f32(number))
                                : codec::encode_ieee754_f16(codec::narrow_to_f32(number));
                }
                break;
        }
        if (direct) [[likely]] {
            std::uint64_t word;
            std::memcpy(&word, data + plan.index, 8);
            word |= __builtin_bswap64(field << plan.shift);
            std::memcpy(data + plan.index, &word, 8);
            return 1;
        }
        const Field& f = program.fields[i];
        if (!converts_quietly(f, value)) [[unlikely]] return 0;
        PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
        return put_field(f, name, value, data, size) ? 1 : -1;
    });
}

PyObject* pack_values(LayoutObject* layout, PyObject* mapping) {
    const Program& program = *layout->program;
    const std::size_t count = program.fields.size();
    Ref packet(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(program.size_bytes)));
    if (!packet) return nullptr;
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(packet.get()));
    std::memset(data, 0, program.size_bytes);
    if (PyDict_CheckExact(mapping)) [[likely]] {
        const int packed = pack_in_one_walk(layout, mapping, data, program.size_bytes);
        if (packed > 0) [[likely]] return packet.release();
        if (packed < 0) return nullptr;
        std::memset(data, 0, program.size_bytes);
    }
    // The general way: every value held by a strong reference, then the fields packed in
    // order (later fields over earlier ones where they share bits).
    Values values(count);
    int collected = 0;
    if (PyDict_CheckExact(mapping)) collected = collect_exact(layout, mapping, values);
    if (collected < 0) return nullptr;
    if (collected == 0) {
        const int has_keys = PyObject_HasAttrStringWithError(mapping, "keys");
        if (has_keys < 0) return nullptr;
        if (has_keys == 0 || PyUnicode_Check(mapping)) {
            return PyErr_Format(PyExc_TypeError,
                                "pack() takes a mapping of field names to values, not '%s'",
                                Py_TYPE(mapping)->tp_name);
        }
        Values general(count);
        if (!collect_general(layout, mapping, general)) return nullptr;
        for (std::size_t i = 0; i < count; ++i) std::swap(values[i], general[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        if (values[i] == nullptr) [[unlikely]] {
            return missing_value(PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i)));
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
        if (!put_field(program.fields[i], name, values[i], data, program.size_bytes)) {
            return nullptr;
        }
    }
    return packet.release();
}

PyObject* layout_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                      PyObject* kwnames) {
    LayoutObject* layout = as_layout(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs > 1) {
        return PyErr_Format(PyExc_TypeError, "pack() takes at most 1 positional argument (%zd given)",
                            nargs);
    }
    return py::guarded([&]() -> PyObject* {
        const bool mapping = nargs == 1 && args[0] != Py_None;
        if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
            if (mapping) return pack_values(layout, args[0]);
            Ref empty(PyDict_New());
            return empty ? pack_values(layout, empty.get()) : nullptr;
        }
        if (mapping) {
            PyErr_SetString(PyExc_TypeError,
                            "pack() takes a mapping or keyword arguments, not both");
            return nullptr;
        }
        Ref kwargs(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                return nullptr;
            }
        }
        return pack_values(layout, kwargs.get());
    });
}

// ---- unpack ------------------------------------------------------------------------------------

[[gnu::cold, gnu::noinline]] PyObject* too_short(LayoutObject* layout, u128 offset_bits,
                                                 std::uint64_t length) {
    const Program& program = *layout->program;
    for (std::size_t i = 0; i < program.fields.size(); ++i) {
        const u128 end = offset_bits + program.fields[i].end();
        if (end > u128{length} * 8) {
            PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
            return raise_value(name, "needs " + packet::to_decimal((end + 7) / 8) +
                                         " bytes, but the buffer has only " +
                                         std::to_string(length) + " bytes");
        }
    }
    // No field to name (a layout of no bits): the offset itself is past the buffer.
    return PyErr_Format(PyExc_ValueError, "offset_bits %s is past the end of the buffer of %llu bytes",
                        packet::to_decimal(offset_bits).c_str(),
                        static_cast<unsigned long long>(length));
}

// The value of one field as a new reference.
PyObject* decode_object(const Field& f, PyObject* name, const std::uint8_t* record,
                       std::uint64_t avail) {
    switch (f.kind) {
        case ValueKind::UInt: {
            std::uint64_t v;
            decode_number(f, record, avail, v);
            return PyLong_FromUnsignedLongLong(v);
        }
        case ValueKind::Int: {
            std::int64_t v;
            if (!decode_number(f, record, avail, v)) [[unlikely]] {
                return raise_for(name, decode_error(f, record, avail));
            }
            return PyLong_FromLongLong(v);
        }
        case ValueKind::Float: {
            double v;
            if (!decode_number(f, record, avail, v)) [[unlikely]] {
                return raise_for(name, decode_error(f, record, avail));
            }
            return PyFloat_FromDouble(v);
        }
        case ValueKind::Bytes: {
            PyObject* bytes = PyBytes_FromStringAndSize(nullptr, f.bytes);
            if (bytes == nullptr) return nullptr;
            field_bytes(f, record, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)));
            return bytes;
        }
        case ValueKind::Text: {
            std::uint8_t small[kStackBytes];
            std::unique_ptr<std::uint8_t[]> large;
            std::uint8_t* image = small;
            if (f.bytes > kStackBytes) {
                large.reset(new std::uint8_t[f.bytes]);
                image = large.get();
            }
            field_bytes(f, record, image);
            PyObject* text = py::decode_text(f.form, {image, text_length(f, image)});
            if (text == nullptr) return prefix_pending(name);
            return text;
        }
    }
    return nullptr;
}

// Decodes field i of the record into the template unless its raw bits are those decoded last.
[[gnu::always_inline]] inline bool refresh(LayoutObject* layout, std::size_t i, const Field& f,
                                           const std::uint8_t* record, std::uint64_t avail) {
    Last& last = layout->last[i];
    PyObject* name = PyTuple_GET_ITEM(layout->names, static_cast<Py_ssize_t>(i));
    PyObject* value;
    bool cacheable = true;
    if (f.bits <= 64 && (f.kind == ValueKind::UInt || f.kind == ValueKind::Int ||
                         f.kind == ValueKind::Float)) [[likely]] {
        const std::uint64_t raw = read_bits(record, avail, f.offset, f.bits);
        if (last.valid && last.raw == raw) [[likely]] return true;
        const std::uint64_t v = unorder(f, raw);
        bool decoded = true;
        if (f.kind == ValueKind::UInt) {
            value = PyLong_FromUnsignedLongLong(v);
        } else if (f.kind == ValueKind::Int) {
            std::int64_t number = 0;
            decoded = decode_value(f, v, number);
            value = decoded ? PyLong_FromLongLong(number) : nullptr;
        } else {
            double number = 0;
            decoded = decode_value(f, v, number);
            value = decoded ? PyFloat_FromDouble(number) : nullptr;
        }
        if (!decoded) [[unlikely]] {
            raise_for(name, decode_error(f, record, avail));
            return false;
        }
        if (value == nullptr) return false;
        last.raw = raw;
    } else {
        // Fields too wide to compare are decoded every time.
        cacheable = f.bits <= kMaxNumberBits;
        u128 raw = 0;
        if (cacheable) {
            raw = read_bits128(record, avail, f.offset, f.bits);
            if (last.valid && last.raw == raw) return true;
        }
        value = decode_object(f, name, record, avail);
        if (value == nullptr) return false;
        last.raw = raw;
    }
    // Replacing the value of an exact str key runs no Python code: the old value is None, an
    // int, float, str or bytes.
    last.valid = false;
    const int set = PyDict_SetItem(layout->result, name, value);
    Py_DECREF(value);
    if (set < 0) return false;
    last.valid = cacheable;
    return true;
}

PyObject* unpack_from(LayoutObject* layout, const std::uint8_t* data, std::uint64_t length,
                      std::uint64_t offset_bits) {
    const Program& program = *layout->program;
    if (u128{offset_bits} + program.size_bits > u128{length} * 8) [[unlikely]] {
        return too_short(layout, offset_bits, length);
    }
    // The record starts at the offset's byte; a remaining bit shift moves every field.
    const std::uint8_t* record = data + offset_bits / 8;
    const std::uint64_t avail = length - offset_bits / 8;
    const unsigned shift = offset_bits % 8;
    const std::size_t count = program.fields.size();
    const Field* fields = program.fields.data();
    if (shift == 0 && avail >= layout->word_reads_need) [[likely]] {
        // Every word read stays inside the buffer: a field whose bits are those decoded last
        // is passed over after one load.
        const Plan* plans = layout->plans;
        const Last* last = layout->last;
        for (std::size_t i = 0; i < count; ++i) {
            const Plan& plan = plans[i];
            if (plan.word_read && last[i].valid) [[likely]] {
                std::uint64_t word;
                std::memcpy(&word, record + plan.index, 8);
                const std::uint64_t raw = __builtin_bswap64(word) << plan.left >> plan.right;
                if (last[i].raw == raw) continue;
            }
            if (!refresh(layout, i, fields[i], record, avail)) return nullptr;
        }
    } else if (shift == 0) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!refresh(layout, i, fields[i], record, avail)) return nullptr;
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            Field shifted = fields[i];
            shifted.offset += shift;
            if (!refresh(layout, i, shifted, record, avail)) return nullptr;
        }
    }
    return PyDict_Copy(layout->result);
}

PyObject* layout_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames) {
    LayoutObject* layout = as_layout(self);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject* buffer = nargs > 0 ? args[0] : nullptr;
    PyObject* offset = nargs > 1 ? args[1] : nullptr;
    if (nargs > 2) {
        return PyErr_Format(PyExc_TypeError, "unpack() takes at most 2 arguments (%zd given)", nargs);
    }
    if (kwnames != nullptr) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, i);
            PyObject** slot = nullptr;
            if (PyUnicode_CompareWithASCIIString(key, "buffer") == 0) slot = &buffer;
            if (PyUnicode_CompareWithASCIIString(key, "offset_bits") == 0) slot = &offset;
            if (slot == nullptr) {
                return PyErr_Format(PyExc_TypeError,
                                    "unpack() got an unexpected keyword argument '%U'", key);
            }
            if (*slot != nullptr) {
                return PyErr_Format(PyExc_TypeError, "unpack() got multiple values for argument '%U'",
                                    key);
            }
            *slot = args[nargs + i];
        }
    }
    if (buffer == nullptr) {
        PyErr_SetString(PyExc_TypeError, "unpack() missing required argument 'buffer'");
        return nullptr;
    }
    return py::guarded([&]() -> PyObject* {
        std::uint64_t offset_bits = 0;
        if (offset != nullptr && !py::to_u64(offset, offset_bits)) {
            return prefix_pending(std::string("argument 'offset_bits': "));
        }
        if (PyBytes_CheckExact(buffer)) [[likely]] {
            return unpack_from(layout, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(buffer)),
                               static_cast<std::uint64_t>(PyBytes_GET_SIZE(buffer)), offset_bits);
        }
        Py_buffer view;
        if (PyObject_GetBuffer(buffer, &view, py::kContiguousWithFormat) < 0) {
            return py::refused_buffer(buffer);
        }
        if (py::holds_objects(view.format)) {  // its bytes are object addresses
            py::raise_holds_objects("buffer", view.format);
            PyBuffer_Release(&view);
            return nullptr;
        }
        PyObject* result = unpack_from(layout, static_cast<const std::uint8_t*>(view.buf),
                                       static_cast<std::uint64_t>(view.len), offset_bits);
        PyBuffer_Release(&view);
        return result;
    });
}

// ---- introspection -----------------------------------------------------------------------------

PyObject* get_names(PyObject* self, void*) { return Py_NewRef(as_layout(self)->names); }

PyObject* get_size_bits(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_layout(self)->program->size_bits);
}

PyObject* get_size_bytes(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_layout(self)->program->size_bytes);
}

// Fresh copies of the normalised dicts: the layout's own stay unchanged.
PyObject* get_fields(PyObject* self, void*) {
    PyObject* fields = as_layout(self)->fields;
    const Py_ssize_t count = PyTuple_GET_SIZE(fields);
    Ref out(PyTuple_New(count));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* copy = PyDict_Copy(PyTuple_GET_ITEM(fields, i));
        if (copy == nullptr) return nullptr;
        PyTuple_SET_ITEM(out.get(), i, copy);
    }
    return out.release();
}

Py_hash_t layout_hash(PyObject* self) { return as_layout(self)->hash; }

PyObject* layout_richcompare(PyObject* self, PyObject* other, int op);

PyObject* layout_reduce(PyObject* self, PyObject*) {
    Ref fields(get_fields(self, nullptr));
    if (!fields) return nullptr;
    return Py_BuildValue("O(O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), fields.get());
}

PyObject* layout_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyObject* layout_deepcopy(PyObject* self, PyObject*) { return Py_NewRef(self); }

PyMethodDef g_methods[] = {
    {"pack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layout_pack)),
     METH_FASTCALL | METH_KEYWORDS,
     "pack($self, values=None, /, **kwargs)\n--\n\n"
     "The packet holding one value per field, given as a mapping or as keyword arguments."},
    {"unpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(layout_unpack)),
     METH_FASTCALL | METH_KEYWORDS,
     "unpack($self, /, buffer, offset_bits=0)\n--\n\n"
     "The value of every field, read from any C-contiguous buffer from bit offset_bits on."},
    {"__reduce__", layout_reduce, METH_NOARGS, nullptr},
    {"__copy__", layout_copy, METH_NOARGS, nullptr},
    {"__deepcopy__", layout_deepcopy, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"names", get_names, nullptr, "The field names, in order.", nullptr},
    {"size_bits", get_size_bits, nullptr, "The furthest end of any field, in bits: the extent of a record.",
     nullptr},
    {"size_bytes", get_size_bytes, nullptr, "size_bits rounded up to whole bytes.", nullptr},
    {"fields", get_fields, nullptr, "The normalised field dicts, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(layout_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(layout_dealloc)},
    {Py_tp_hash, reinterpret_cast<void*>(layout_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(layout_richcompare)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {Py_tp_doc, const_cast<char*>(
                    "Layout(fields)\n--\n\n"
                    "A packet layout compiled once from its field dicts: bit-exact pack and "
                    "unpack.")},
    {0, nullptr},
};

PyType_Spec g_spec = {
    "bitloom_layout._native.Layout",
    sizeof(LayoutObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

PyTypeObject* g_type = nullptr;  // the module's type (one module per process)

PyObject* layout_richcompare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, g_type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    LayoutObject* a = as_layout(self);
    LayoutObject* b = as_layout(other);
    bool equal = a == b;
    if (!equal && a->hash == b->hash && a->program->size_bits == b->program->size_bits &&
        a->program->fields.size() == b->program->fields.size()) {
        equal = true;
        for (std::size_t i = 0; equal && i < a->program->fields.size(); ++i) {
            equal = same_field(a->program->fields[i], b->program->fields[i]) &&
                    PyUnicode_Compare(PyTuple_GET_ITEM(a->names, i),
                                      PyTuple_GET_ITEM(b->names, i)) == 0;
        }
    }
    return PyBool_FromLong((op == Py_EQ) == equal);
}

}  // namespace

const Program* program_of(PyObject* layout) {
    if (g_type == nullptr || !PyObject_TypeCheck(layout, g_type)) return nullptr;
    return as_layout(layout)->program;
}

int add_layout_type(PyObject* module) {
    PyObject* type = PyType_FromModuleAndSpec(module, &g_spec, nullptr);
    if (type == nullptr) return -1;
    g_type = reinterpret_cast<PyTypeObject*>(type);
    const int added = PyModule_AddObjectRef(module, "Layout", type);
    Py_DECREF(type);  // the module keeps its reference
    return added;
}

}  // namespace bitloom::layout
