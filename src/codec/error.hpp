// Codec errors are values: a routine returns its result or a CodecError, never throws.
// Only the Python surface turns a CodecError into an exception.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace bitloom::codec {

enum class ErrorKind : std::uint8_t { Value, Key, NotImplemented };

struct CodecError {
    ErrorKind kind;
    std::string message;
};

// Error builders are cold and out of line so the success path of a routine stays small.
[[gnu::cold, gnu::noinline]] CodecError value_error(std::string message);
[[gnu::cold, gnu::noinline]] CodecError key_error(std::string message);
[[gnu::cold, gnu::noinline]] CodecError not_implemented(std::string message);

// A routine's outcome: a value of T, or a CodecError. The error lives behind a pointer so that
// the success path carries one null pointer and nothing else.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(CodecError error) : error_(std::make_unique<CodecError>(std::move(error))) {}

    [[nodiscard]] bool ok() const noexcept { return error_ == nullptr; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() noexcept { return value_; }
    const T& value() const noexcept { return value_; }
    T& operator*() noexcept { return value_; }
    CodecError& error() noexcept { return *error_; }
    const CodecError& error() const noexcept { return *error_; }

    // Hands the error on to a caller whose Result has another value type.
    CodecError take_error() noexcept { return std::move(*error_); }

private:
    T value_{};
    std::unique_ptr<CodecError> error_;
};

// The outcome of a routine that produces nothing but may fail.
struct Ok {};
using Status = Result<Ok>;

}  // namespace bitloom::codec
