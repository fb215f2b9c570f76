// unpack_parameters: reads the parameters that a recipe describes out of a packet into a dict.
#pragma once

#include <Python.h>

#include <cstdint>

#include "codec/text/text.hpp"
#include "capi/kinds.hpp"

namespace bitloom::packet {

// The dict of decoded parameters, or nullptr with the exception set. Every failure of a recipe
// item (a codec error or the conversion failure of a key) is raised as
// ValueError("<kind>: <str(error)>") with nothing chained.
PyObject* unpack_parameters(codec::ByteView packet, std::uint64_t offset_bits,
                            const py::Recipe& recipe);

}  // namespace bitloom::packet
