// The packing entry: builds a packet from a recipe.
#pragma once

#include <Python.h>

#include "capi/kinds.hpp"

namespace bitloom::packet {

// The packet of `recipe` as a new bytes object. Every failure of the builder, conversion
// failures of recipe keys included, is raised as ValueError("<type>: <message>"); a packet too
// large to allocate raises MemoryError as it is.
PyObject* pack_parameters(const py::Recipe& recipe);

}  // namespace bitloom::packet
