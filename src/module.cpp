// The bitloom module: its initialisation and the one table of its functions.
//
// Each row names a function, its parameters (the keyword names, in order, with the one default
// `signed=False`) and its body, a lambda whose parameter types are the argument kinds. The table
// order is the registration order and the order of __all__; the binding code, the text
// signatures and the interned keyword names are all derived from it.

#include <Python.h>

#include <array>
#include <cstdint>
#include <string>
#include <type_traits>

#include "codec/bcd.hpp"
#include "codec/ieee754.hpp"
#include "codec/integer.hpp"
#include "codec/format.hpp"
#include "packet/pack.hpp"
#include "packet/recipe_cache.hpp"
#include "packet/unpack.hpp"
#include "capi/binder.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/recipe.hpp"
#include "capi/ref.hpp"
#include "capi/results.hpp"
#include "capi/text_bridge.hpp"

namespace bitloom {
namespace {

using namespace py;

// The most parameters a row may name: row() rejects any longer list at compile time, and
// g_keywords has this many slots per function, of which only the row's count are filled.
constexpr int kMaxParams = 3;

// One exported function: its name, its parameter list padded to kMaxParams with only the first
// `count` used, the entry CPython calls, and the slot through which that entry reaches the binding
// data prepare_table() builds for it.
struct Row {
    const char* name;
    std::array<Param, kMaxParams> params;
    int count;
    // Shaped for METH_FASTCALL | METH_KEYWORDS: self, the argument values, their positional count
    // and the keyword names.
    PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) noexcept;
    const Signature** signature;  // where Entry<F> finds its binding data
};

// Builds a row at compile time from the function F and its parameter list, whose length N is
// deduced from the array; a list that does not match F's argument count stops the build, so names
// and bodies cannot drift apart (the unpack_parameters row has N = 3 and a three-argument body).
template <auto F, std::size_t N>
constexpr Row row(const char* name, const Param (&params)[N]) {
    static_assert(N == static_cast<std::size_t>(Entry<F>::arity),
                  "a row names exactly one parameter per argument of its function");
    static_assert(N <= kMaxParams);
    Row r{name, {}, static_cast<int>(N), &Entry<F>::call, &Entry<F>::signature};
    for (std::size_t i = 0; i < N; ++i) r.params[i] = params[i];
    return r;
}

constexpr Param kUnpackParams[] = {{"packet_bytes"}, {"offset_bits"}, {"recipe"}};
constexpr Param kValueBits[] = {{"value"}, {"bits"}};
// The one default: `signed` is marked optional with False, which prepare_table() writes into the
// text signature and leaves out of the required count.
constexpr Param kValueBitsSigned[] = {{"value"}, {"bits"}, {"signed", true}};
constexpr Param kRecipe[] = {{"recipe"}};
constexpr Param kValue[] = {{"value"}};
// The keyword of the functions that convert their argument but never use it: the reserved formats
// and encode_ieee754_f128.
constexpr Param kUnusedValue[] = {{"_value"}};

// The reserved formats: each function converts its argument (binary32 or binary64 for an
// encoder, as the format's row says; unsigned 64-bit for every decoder) and then answers with
// the format's NotImplementedError.
using RF = codec::Format;

// Picks the argument kind from the format's row: a format whose row is marked single takes F32,
// every other takes F64.
template <codec::Format Format>
using ReservedValue = std::conditional_t<codec::format_row(Format).single, F32, F64>;

template <codec::Format Format>
PyObject* reserved_encoder(ReservedValue<Format>) {
    static_assert(codec::format_row(Format).reserved);
    return raise(codec::encode_reserved(Format));
}

template <codec::Format Format>
PyObject* reserved_decoder(U64) {
    static_assert(codec::format_row(Format).reserved);
    return raise(codec::decode_reserved(Format));
}
constexpr Param kBytes[] = {{"bytes"}};
constexpr Param kText[] = {{"text"}};

using codec::TextForm;

// The single source of the module's functions: prepare_table() and build_module() walk it in
// order, so moving a row changes both its registration order and the position of its name in
// __all__.
const Row kFunctions[] = {
    // -- 1: unpack_parameters
    row<+[](Bytes packet_bytes, U64 offset_bits, RecipeArg recipe) -> PyObject* {
        return packet::unpack_parameters(packet_bytes, offset_bits, recipe);
    }>("unpack_parameters", kUnpackParams),

    // -- 2: pack_parameters
    row<+[](RecipeArg recipe) -> PyObject* {
        return packet::pack_parameters(recipe);
    }>("pack_parameters", kRecipe),

    // -- 3-5: integer decoders
    row<+[](U64 value, U32 bits) -> PyObject* {
        return out(codec::decode_ones_complement(value, bits));
    }>("decode_ones_complement", kValueBits),
    row<+[](U64 value, U32 bits) -> PyObject* {
        return out(codec::decode_twos_complement(value, bits));
    }>("decode_twos_complement", kValueBits),
    row<+[](U64 value, U32 bits) -> PyObject* {
        return out(codec::decode_sign_magnitude(value, bits));
    }>("decode_sign_magnitude", kValueBits),

    // -- 6-22: decimal, IEEE 754 and reserved-format decoders
    row<+[](U64 value, U32 bits, Bool is_signed) -> PyObject* {
        return out(codec::decode_unpacked_bcd(value, bits, is_signed));
    }>("decode_unpacked_bcd", kValueBitsSigned),
    row<+[](U64 value, U32 bits, Bool is_signed) -> PyObject* {
        return out(codec::decode_packed_bcd(value, bits, is_signed));
    }>("decode_packed_bcd", kValueBitsSigned),
    row<+[](U64 value) -> PyObject* {
        return out(codec::decode_ieee754_f16(value));
    }>("decode_ieee754_f16", kValue),
    row<+[](U64 value) -> PyObject* {
        return out(codec::decode_ieee754_f32(value));
    }>("decode_ieee754_f32", kValue),
    row<+[](U64 value) -> PyObject* {
        return out(codec::decode_ieee754_f64(value));
    }>("decode_ieee754_f64", kValue),
    row<+[](U128 value) -> PyObject* {
        return out(codec::decode_ieee754_f128(value));
    }>("decode_ieee754_f128", kValue),
    row<&reserved_decoder<RF::Ieee754_1985F32>>("decode_ieee754_1985_f32", kUnusedValue),
    row<&reserved_decoder<RF::Ieee754_1985F64>>("decode_ieee754_1985_f64", kUnusedValue),
    row<&reserved_decoder<RF::Ieee754_1985F80>>("decode_ieee754_1985_f80", kUnusedValue),
    row<&reserved_decoder<RF::MilStd1750aF32>>("decode_mil_std_1750a_f32", kUnusedValue),
    row<&reserved_decoder<RF::MilStd1750aF48>>("decode_mil_std_1750a_f48", kUnusedValue),
    row<&reserved_decoder<RF::DecF32>>("decode_dec_f32", kUnusedValue),
    row<&reserved_decoder<RF::DecF64>>("decode_dec_f64", kUnusedValue),
    row<&reserved_decoder<RF::IbmF32>>("decode_ibm_f32", kUnusedValue),
    row<&reserved_decoder<RF::IbmF64>>("decode_ibm_f64", kUnusedValue),
    row<&reserved_decoder<RF::TiF32>>("decode_ti_f32", kUnusedValue),
    row<&reserved_decoder<RF::TiF40>>("decode_ti_f40", kUnusedValue),

    // -- 23-32: text decoders
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::UsAscii, bytes);
    }>("decode_us_ascii", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Iso8859_1, bytes);
    }>("decode_iso_8859_1", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Windows1252, bytes);
    }>("decode_windows_1252", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf8, bytes);
    }>("decode_utf8", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf16, bytes);
    }>("decode_utf16", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf16Le, bytes);
    }>("decode_utf16le", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf16Be, bytes);
    }>("decode_utf16be", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf32, bytes);
    }>("decode_utf32", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf32Le, bytes);
    }>("decode_utf32le", kBytes),
    row<+[](Bytes bytes) -> PyObject* {
        return decode_text(TextForm::Utf32Be, bytes);
    }>("decode_utf32be", kBytes),

    // -- 33-35: integer encoders
    row<+[](I64 value, U32 bits) -> PyObject* {
        return out(codec::encode_ones_complement(value, bits));
    }>("encode_ones_complement", kValueBits),
    row<+[](I64 value, U32 bits) -> PyObject* {
        return out(codec::encode_twos_complement(value, bits));
    }>("encode_twos_complement", kValueBits),
    row<+[](I64 value, U32 bits) -> PyObject* {
        return out(codec::encode_sign_magnitude(value, bits));
    }>("encode_sign_magnitude", kValueBits),

    // -- 36-52: decimal, IEEE 754 and reserved-format encoders
    row<+[](I64 value, U32 bits, Bool is_signed) -> PyObject* {
        return out(codec::encode_unpacked_bcd(value, bits, is_signed));
    }>("encode_unpacked_bcd", kValueBitsSigned),
    row<+[](I64 value, U32 bits, Bool is_signed) -> PyObject* {
        return out(codec::encode_packed_bcd(value, bits, is_signed));
    }>("encode_packed_bcd", kValueBitsSigned),
    row<+[](F32 value) -> PyObject* {
        // The braced conversion to std::uint64_t compiles only if it cannot narrow the encoder's
        // result, which then reaches out() in the same form as the 64-bit encoder's.
        return out(std::uint64_t{codec::encode_ieee754_f16(value)});
    }>("encode_ieee754_f16", kValue),
    row<+[](F32 value) -> PyObject* {
        return out(std::uint64_t{codec::encode_ieee754_f32(value)});
    }>("encode_ieee754_f32", kValue),
    row<+[](F64 value) -> PyObject* {
        return out(codec::encode_ieee754_f64(value));
    }>("encode_ieee754_f64", kValue),
    row<+[](F64) -> PyObject* {
        return raise(codec::encode_ieee754_f128());
    }>("encode_ieee754_f128", kUnusedValue),
    row<&reserved_encoder<RF::Ieee754_1985F32>>("encode_ieee754_1985_f32", kUnusedValue),
    row<&reserved_encoder<RF::Ieee754_1985F64>>("encode_ieee754_1985_f64", kUnusedValue),
    row<&reserved_encoder<RF::Ieee754_1985F80>>("encode_ieee754_1985_f80", kUnusedValue),
    row<&reserved_encoder<RF::MilStd1750aF32>>("encode_mil_std_1750a_f32", kUnusedValue),
    row<&reserved_encoder<RF::MilStd1750aF48>>("encode_mil_std_1750a_f48", kUnusedValue),
    row<&reserved_encoder<RF::DecF32>>("encode_dec_f32", kUnusedValue),
    row<&reserved_encoder<RF::DecF64>>("encode_dec_f64", kUnusedValue),
    row<&reserved_encoder<RF::IbmF32>>("encode_ibm_f32", kUnusedValue),
    row<&reserved_encoder<RF::IbmF64>>("encode_ibm_f64", kUnusedValue),
    row<&reserved_encoder<RF::TiF32>>("encode_ti_f32", kUnusedValue),
    row<&reserved_encoder<RF::TiF40>>("encode_ti_f40", kUnusedValue),

    // -- 53-62: text encoders
    row<+[](Text text) -> PyObject* {
        return encode_text(TextForm::UsAscii, text);
    }>("encode_us_ascii", kText),
    row<+[](Text text) -> PyObject* {
        return encode_text(TextForm::Iso8859_1, text);
    }>("encode_iso_8859_1", kText),
    row<+[](Text text) -> PyObject* {
        return encode_text(TextForm::Windows1252, text);
    }>("encode_windows_1252", kText),
    row<+[](StrObject text) -> PyObject* { return encode_utf8_str(text); }>("encode_utf8", kText),
    row<+[](StrObject text) -> PyObject* {
        return encode_unicode_str(TextForm::Utf16, text);
    }>("encode_utf16", kText),
    row<+[](StrObject text) -> PyObject* {
        return encode_unicode_str(TextForm::Utf16Le, text);
    }>("encode_utf16le", kText),
    row<+[](StrObject text) -> PyObject* {
        return encode_unicode_str(TextForm::Utf16Be, text);
    }>("encode_utf16be", kText),
    row<+[](StrObject text) -> PyObject* {
        return encode_unicode_str(TextForm::Utf32, text);
    }>("encode_utf32", kText),
    row<+[](StrObject text) -> PyObject* {
        return encode_unicode_str(TextForm::Utf32Le, text);
    }>("encode_utf32le", kText),
    row<+[](StrObject text) -> PyObject* {
        return encode_unicode_str(TextForm::Utf32Be, text);
    }>("encode_utf32be", kText),
};

constexpr std::size_t kFunctionCount = std::size(kFunctions);

// Binding data and method definitions built from the table once per process. CPython keeps
// pointers to the method definitions and their doc strings for the life of the functions.
Signature g_signatures[kFunctionCount];
// Interned keyword names, filled by prepare_table(); a slot already set is kept, so a build
// retried after a failure interns only what is still missing. Each row here is what its function's
// Signature points to.
PyObject* g_keywords[kFunctionCount][kMaxParams];
// Doc strings in CPython's text-signature form, name(params) followed by a line of two dashes and
// a blank line, from which inspect reads the signature; kept here because the method definition
// holds only the pointer.
std::string g_docs[kFunctionCount];
// The " in <name>" text each Signature points to, global so that pointer stays valid for the life
// of the process.
std::string g_in_names[kFunctionCount];
PyMethodDef g_methods[kFunctionCount];

// Fills the global arrays from the table, one function at a time; false, with the interning
// failure's exception set, when a keyword name cannot be created.
bool prepare_table() {
    for (std::size_t i = 0; i < kFunctionCount; ++i) {
        const Row& r = kFunctions[i];
        std::string doc = std::string(r.name) + "(";
        // Counts the parameters without a default: for encode_packed_bcd it ends at 2, and its doc
        // becomes "encode_packed_bcd(value, bits, signed=False)" followed by the dash line.
        int required = 0;
        for (int p = 0; p < r.count; ++p) {
            if (p > 0) doc += ", ";
            doc += r.params[p].name;
            if (r.params[p].default_false) {
                doc += "=False";
            } else {
                ++required;
            }
            if (g_keywords[i][p] == nullptr) {
                g_keywords[i][p] = PyUnicode_InternFromString(r.params[p].name);
                if (g_keywords[i][p] == nullptr) return false;
            }
        }
        g_docs[i] = doc + ")\n--\n\n";
        g_in_names[i] = std::string(" in ") + r.name;
        g_signatures[i] = {r.name, r.params.data(), r.count, required, g_keywords[i],
                           g_in_names[i].c_str()};
        *r.signature = &g_signatures[i];
        // Converting through a pointer to a function of no arguments stores the fastcall entry in
        // PyCFunction's type; CPython calls it with its real shape because of the flags beside it.
        g_methods[i] = {r.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(r.entry)),
                        METH_FASTCALL | METH_KEYWORDS, g_docs[i].c_str()};
    }
    return true;
}

// No method table: build_module() creates each function from g_methods itself, so it can also
// collect their names into __all__.
PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "bitloom",
    "",       // an empty docstring
    0,        // no per-module state
    nullptr,  // functions are added one at a time below
    nullptr, nullptr, nullptr, nullptr,
};

// The module is built once per process and belongs to the interpreter that built it.
PyObject* g_module = nullptr;
// The ID of the interpreter that built g_module; -1 before the first successful build.
std::int64_t g_interpreter = -1;

// Builds the module in order: table and recipe keys, then the recipe cache, then one function per
// table row, set as an attribute and listed in __all__ in table order. Null on failure, the partly
// built module being released by its Ref.
PyObject* build_module() {
    if (!prepare_table() || !init_recipe_keys()) return nullptr;
    packet::recipe_cache::start();
    Ref module(PyModule_Create(&g_definition));
    if (!module) return nullptr;
    Ref module_name(PyUnicode_FromString("bitloom"));
    if (!module_name) return nullptr;
    Ref all;
    // -1 on error; 0 with `all` left null when the attribute is absent, as on a freshly created
    // module, so a new empty list is normally attached here.
    if (PyObject_GetOptionalAttrString(module.get(), "__all__", all.out()) < 0) return nullptr;
    if (!all) {
        all = Ref(PyList_New(0));
        if (!all || PyObject_SetAttrString(module.get(), "__all__", all.get()) < 0) return nullptr;
    }
    for (PyMethodDef& method : g_methods) {
        // The module is passed as self and its name as __module__; the function's own __name__ is
        // read back and used both as the attribute name and as the __all__ entry, so the two
        // always agree.
        Ref function(PyCFunction_NewEx(&method, module.get(), module_name.get()));
        if (!function) return nullptr;
        Ref name(PyObject_GetAttrString(function.get(), "__name__"));
        if (!name) return nullptr;
        if (PyList_Append(all.get(), name.get()) < 0) return nullptr;
        if (PyObject_SetAttr(module.get(), name.get(), function.get()) < 0) return nullptr;
    }
    return module.release();
}

}  // namespace
}  // namespace bitloom

// Builds the module on the first import in the process and records the importing interpreter;
// later imports from that interpreter get the same module object, and any other interpreter gets
// ImportError.
PyMODINIT_FUNC PyInit_bitloom() {
    using namespace bitloom;
    return guarded([]() -> PyObject* {
        PyInterpreterState* state = PyInterpreterState_Get();
        const std::int64_t interpreter = PyInterpreterState_GetID(state);
        if (interpreter < 0) return nullptr;
        if (g_module != nullptr) {
            if (interpreter != g_interpreter) {
                PyErr_SetString(PyExc_ImportError,
                                "bitloom does not support sub-interpreters: it is already loaded "
                                "in another interpreter of this process");
                return nullptr;
            }
            // A new reference for the caller, while g_module keeps its own, so the module is never
            // freed.
            return Py_NewRef(g_module);
        }
        PyObject* module = build_module();
        if (module == nullptr) return nullptr;
        // g_module takes a second reference and the creation reference goes to the caller; both
        // globals are set only after a complete build, so a failed import leaves them unset and
        // the next import builds again.
        g_module = Py_NewRef(module);
        g_interpreter = interpreter;
        return module;
    });
}
