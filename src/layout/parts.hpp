// The parts of the bitloom_layout._native module. Each adds its own functions or types to the
// module being initialised and returns 0, or -1 with an exception set.
#pragma once

#include <Python.h>

namespace bitloom::layout {

struct Program;

// encode_float and decode_float: single values of the legacy float formats.
int add_float_functions(PyObject* module);

// The Layout type.
int add_layout_type(PyObject* module);

// The field program of a Layout, or nullptr with TypeError set when `obj` is not one. Defined
// with the Layout type; valid while the object lives.
const Program* program_of(PyObject* obj);

// The private functions of bulk decoding (_column_plan, _unpack_columns, _pack_columns).
int add_column_functions(PyObject* module);

// Layout.unpack_many and Layout.pack_many (METH_FASTCALL | METH_KEYWORDS methods of Layout):
// they call bitloom_layout._columns.unpack_many / pack_many with the layout first.
PyObject* layout_unpack_many(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                             PyObject* kwnames);
PyObject* layout_pack_many(PyObject* self, PyObject* const* args, Py_ssize_t nargsf,
                           PyObject* kwnames);

}  // namespace bitloom::layout
