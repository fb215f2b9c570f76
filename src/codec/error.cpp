/*
 * Builds a CodecError of each kind, moving the message string into it instead of copying.
 */
#include "codec/error.hpp"

namespace bitloom::codec {

CodecError value_error(std::string message) { return {ErrorKind::Value, std::move(message)}; }
CodecError key_error(std::string message) { return {ErrorKind::Key, std::move(message)}; }
CodecError not_implemented(std::string message) {
    return {ErrorKind::NotImplemented, std::move(message)};
}

}  // namespace bitloom::codec
