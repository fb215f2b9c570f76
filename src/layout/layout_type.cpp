// The Layout type of bitloom_layout.

#include "layout/parts.hpp"

namespace bitloom::layout {

int add_layout_type(PyObject*) { return 0; }

}  // namespace bitloom::layout
