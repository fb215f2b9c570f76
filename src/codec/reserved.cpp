#include "codec/reserved.hpp"

namespace bitloom::codec {

// The table rows must stand in the order of the enumeration, so that a format indexes its row.
static_assert([] {
    for (std::size_t i = 0; i < kReservedFormats.size(); ++i) {
        if (static_cast<std::size_t>(kReservedFormats[i].format) != i) return false;
    }
    return true;
}());

CodecError encode_reserved(ReservedFormat format) {
    return not_implemented(reserved_row(format).encoder_message);
}

CodecError decode_reserved(ReservedFormat format) {
    return not_implemented(reserved_row(format).decoder_message);
}

}  // namespace bitloom::codec
