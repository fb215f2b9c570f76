// The internals of the Layout type, shared by the files that implement it: the object, the
// per-field plans of its fast paths and the error helpers. layout_build.cpp compiles a field
// list into a Layout, layout_pack.cpp and layout_unpack.cpp run it, layout_type.cpp makes the
// Python type of it.
//
// A Layout never changes after construction. Besides the program it keeps the field names as
// interned str objects (the keys of every result and the identities pack matches keys against),
// the normalised field dicts, and for unpack a template result dict whose values are the objects
// decoded last, each with the raw field bits it came from: a field whose bits did not change
// since the previous call reuses its object, and the result is a copy of the template.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>

#include "codec/error.hpp"
#include "bits/program.hpp"
#include "capi/ref.hpp"
#include "run/packer.hpp"
#include "run/unpacker.hpp"

namespace bitloom::layout::layout_impl {

using bits::Field;
using bits::Program;
using bits::u128;

// Every field ends at or before this bit, the end of the largest packet pack_parameters makes
// (2^60 bytes): a field position plus the bit shift of an unpack offset stays within 64 bits.
constexpr u128 kMaxRecordBits = u128{1} << 63;

struct LayoutObject {
    PyObject_HEAD
    Program* program;
    PyObject* names;       // tuple of interned exact str, in field order
    PyObject* fields;      // tuple of normalised dicts (never handed out: copies are)
    PyObject* index;       // dict: name -> field index (int)
    run::Unpacker* unpacker;  // the template result dict (name -> last decoded value), memos
    run::PackWord* words;  // one per field: pack's one-word writes
    Py_hash_t hash;
};

inline LayoutObject* as_layout(PyObject* self) { return reinterpret_cast<LayoutObject*>(self); }

// ---- errors (layout_build.cpp) ------------------------------------------------------------------

// "Field '<name>': ", the name's text escaped where it has no UTF-8.
std::string field_label(PyObject* name);
// Raises the codec error as its kind, its message prefixed with the field.
PyObject* raise_for(PyObject* name, const codec::CodecError& error);
PyObject* raise_value(PyObject* name, const std::string& message);
// Re-raises the pending exception with the label or field in front of its message: the same
// type when it can be built from a message alone, else ValueError, with the original as the
// cause. Exceptions that pass through every entry (MemoryError, RecursionError, ...) pass as
// they are.
PyObject* prefix_pending(const std::string& label);
PyObject* prefix_pending(PyObject* name);
bool fail_prefixed(PyObject* name);

// ---- the type's parts ----------------------------------------------------------------------------

// layout_build.cpp: compiling a field list into a new Layout, and freeing one.
PyObject* build(PyTypeObject* type, PyObject* source);
PyObject* layout_new(PyTypeObject* type, PyObject* args, PyObject* kwargs);
void layout_dealloc(PyObject* self);
// Whether two fields are compiled alike, and a field's part of a layout's hash.
bool same_field(const Field& a, const Field& b);

// layout_pack.cpp and layout_unpack.cpp: the two methods.
PyObject* layout_pack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames);
PyObject* layout_unpack(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                        PyObject* kwnames);

}  // namespace bitloom::layout::layout_impl
