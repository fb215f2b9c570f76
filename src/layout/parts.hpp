// The parts of the bitloom_layout._native module. Each adds its own functions or types to the
// module being initialised and returns 0, or -1 with an exception set.
#pragma once

#include <Python.h>

namespace bitloom::bits {
struct Program;  // bits/program.hpp
}  // namespace bitloom::bits

namespace bitloom::layout {

// encode_float and decode_float: single values of the legacy float formats.
int add_float_functions(PyObject* module);

// The Layout type.
int add_layout_type(PyObject* module);

// The private functions of bulk decoding (_column_plan, _unpack_columns, _pack_columns), which
// bitloom_layout._columns drives.
int add_column_functions(PyObject* module);

// The private functions of the framing and dispatch passes (_frame, _frame_types) and of the
// check fields (_check), which bitloom_layout._stream drives.
int add_stream_functions(PyObject* module);

// The private functions of the calibrations (_polynomial, _spline), which
// bitloom_layout.calibrate drives.
int add_calibrate_functions(PyObject* module);

// The field program of a Layout (or subclass) instance; nullptr for any other object.
const bits::Program* program_of(PyObject* layout);

}  // namespace bitloom::layout
