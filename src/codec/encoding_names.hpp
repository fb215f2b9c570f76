// Encoding names for messages and suggestions, one spelling of each encoding, derived from the
// two directions' spelling lists (codec/pack_encodings.hpp, codec/unpack_encodings.*).
#pragma once

#include <string_view>
#include <vector>

namespace bitloom::codec {

// The encodings a layout field takes, one spelling each: every selection of the packing names,
// then those of the unpacking names that the packing names lack (the formats bitloom reserves
// left out). Each is spelt as the unpacking names first spell it among the spellings both
// directions take, else as the packing names first spell it.
const std::vector<std::string_view>& layout_encoding_names();

// The float formats of fixed width, one spelling each, in the unpacking names' order.
const std::vector<std::string_view>& float_format_names();

}  // namespace bitloom::codec
