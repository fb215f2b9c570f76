// encode_float and decode_float of bitloom_layout.

#include "layout/parts.hpp"

namespace bitloom::layout {

int add_float_functions(PyObject*) { return 0; }

}  // namespace bitloom::layout
