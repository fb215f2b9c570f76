// The Layout type of bitloom_layout: a field list compiled once into a field program
// (bits/program.hpp), with pack, unpack and the introspection around them. The parts live in
// layout_build.cpp, layout_pack.cpp and layout_unpack.cpp (layout/layout_object.hpp).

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
#include "bits/program.hpp"
#include "layout/suggest.hpp"
#include "bits/unpack_field.hpp"
#include "capi/buffers.hpp"
#include "capi/errors.hpp"
#include "capi/kinds.hpp"
#include "capi/names.hpp"
#include "capi/ref.hpp"
#include "capi/text_bridge.hpp"
#include "layout/layout_object.hpp"

namespace bitloom::layout {

// The field program and its column loops (bits/), which this layer runs with Python values.
using namespace bits;
namespace {

using py::Ref;
using namespace layout_impl;

// ---- introspection -----------------------------------------------------------------------------

PyObject* get_names(PyObject* self, void*) { return Py_NewRef(as_layout(self)->names); }

// The extent comes from the compiled program rather than from the field dicts, so it is the same
// bound that unpack_from checks the buffer against.
PyObject* get_size_bits(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_layout(self)->program->size_bits);
}

// Read from the program as well; by the getter's own docstring it is size_bits rounded up, so a
// 13-bit record reports 2 bytes.
PyObject* get_size_bytes(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(as_layout(self)->program->size_bytes);
}

// Fresh copies of the normalised dicts: the layout's own stay unchanged.
PyObject* get_fields(PyObject* self, void*) {
    // Each dict of the layout's fields tuple is copied, so a caller who edits a returned dict
    // cannot change what the layout itself holds.
    PyObject* fields = as_layout(self)->fields;
    const Py_ssize_t count = PyTuple_GET_SIZE(fields);
    Ref out(PyTuple_New(count));
    if (!out) return nullptr;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* copy = PyDict_Copy(PyTuple_GET_ITEM(fields, i));
        // Returning here lets Ref drop the half-filled tuple; its unfilled slots are still NULL,
        // which tuple deallocation skips.
        if (copy == nullptr) return nullptr;
        PyTuple_SET_ITEM(out.get(), i, copy);
    }
    return out.release();
}

// The hash is stored on the object and returned as is; layout_richcompare treats a mismatch of
// stored hashes as proof of inequality before it looks at any field.
Py_hash_t layout_hash(PyObject* self) { return as_layout(self)->hash; }

// Declared ahead because g_slots names it, while its body needs g_type, which is defined after the
// spec.
PyObject* layout_richcompare(PyObject* self, PyObject* other, int op);

// Pickles as a call of the instance's own type on fresh copies of the field dicts, so a subclass
// instance rebuilds as that subclass and the program is compiled again on load.
PyObject* layout_reduce(PyObject* self, PyObject*) {
    Ref fields(get_fields(self, nullptr));
    if (!fields) return nullptr;
    return Py_BuildValue("O(O)", reinterpret_cast<PyObject*>(Py_TYPE(self)), fields.get());
}

// Both copies return the object itself with a new reference instead of building a second layout;
// the getters hand out only copies or tuples.
PyObject* layout_copy(PyObject* self, PyObject*) { return Py_NewRef(self); }
PyObject* layout_deepcopy(PyObject* self, PyObject*) { return Py_NewRef(self); }

// The fastcall functions are cast through void(*)() to PyCFunction, the usual way to store a
// function of another signature in this table; each "--" line gives inspect its signature.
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

// Every setter is nullptr, so assigning any of these attributes raises AttributeError.
PyGetSetDef g_getset[] = {
    {"names", get_names, nullptr, "The field names, in order.", nullptr},
    {"size_bits", get_size_bits, nullptr, "The furthest end of any field, in bits: the extent of a record.",
     nullptr},
    {"size_bytes", get_size_bytes, nullptr, "size_bits rounded up to whole bytes.", nullptr},
    {"fields", get_fields, nullptr, "The normalised field dicts, in order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Hash and richcompare together give value equality, so two layouts compiled from equal fields
// work as the same dict key.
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

// BASETYPE allows subclasses, which program_of and layout_richcompare accept through
// PyObject_TypeCheck; IMMUTABLETYPE blocks setting attributes on the type.
PyType_Spec g_spec = {
    "bitloom_layout._native.Layout",
    sizeof(LayoutObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_IMMUTABLETYPE,
    g_slots,
};

// Holds no reference of its own: after add_layout_type's DECREF, the module's Layout attribute
// keeps the type alive.
PyTypeObject* g_type = nullptr;  // the module's type (one module per process)

PyObject* layout_richcompare(PyObject* self, PyObject* other, int op) {
    // Only == and != are defined; ordering, or an operand that is not a Layout, returns
    // NotImplemented so Python tries the reflected operation and then falls back to identity.
    if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, g_type)) {
        Py_RETURN_NOTIMPLEMENTED;
    }
    LayoutObject* a = as_layout(self);
    LayoutObject* b = as_layout(other);
    // Identity settles equality at once; otherwise the hash, the extent and the field count must
    // all agree before any field is compared.
    bool equal = a == b;
    if (!equal && a->hash == b->hash && a->program->size_bits == b->program->size_bits &&
        a->program->fields.size() == b->program->fields.size()) {
        equal = true;
        // Fields are compared pairwise by position, each by same_field and by name, so the same
        // fields in another order make a different layout.
        for (std::size_t i = 0; equal && i < a->program->fields.size(); ++i) {
            equal = same_field(a->program->fields[i], b->program->fields[i]) &&
                    PyUnicode_Compare(PyTuple_GET_ITEM(a->names, i),
                                      PyTuple_GET_ITEM(b->names, i)) == 0;
        }
    }
    // One expression serves both operators: for Py_NE with equal false, (false == false) gives
    // True.
    return PyBool_FromLong((op == Py_EQ) == equal);
}

}  // namespace

const Program* program_of(PyObject* layout) {
    // Any other object gives nullptr, and so does every call made before add_layout_type has set
    // g_type; read_decoder turns that into its TypeError.
    if (g_type == nullptr || !PyObject_TypeCheck(layout, g_type)) return nullptr;
    return as_layout(layout)->program;
}

int add_layout_type(PyObject* module) {
    // The type is created bound to the module, and g_type is set before the module takes its own
    // reference with PyModule_AddObjectRef.
    PyObject* type = PyType_FromModuleAndSpec(module, &g_spec, nullptr);
    if (type == nullptr) return -1;
    g_type = reinterpret_cast<PyTypeObject*>(type);
    const int added = PyModule_AddObjectRef(module, "Layout", type);
    Py_DECREF(type);  // the module keeps its reference
    return added;
}

}  // namespace bitloom::layout

