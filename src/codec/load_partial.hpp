// Short runs of bytes read as one little-endian word, for the encoding-name tables of both
// directions, which compare names as words.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bitloom::codec {

// Bytes p[0 .. n-1] (n at most 8) as a little-endian word, zero above; reads no byte past them.
inline std::uint64_t load_partial(const unsigned char* p, std::size_t n) noexcept {
    auto load = [p](std::size_t at, auto word) {
        std::memcpy(&word, p + at, sizeof word);
        std::uint64_t value = word;
        if constexpr (std::endian::native == std::endian::big) {
            value = sizeof word == 8 ? __builtin_bswap64(value) : __builtin_bswap32(word);
        }
        return value;
    };
    if (n == 8) return load(0, std::uint64_t{});
    if (n >= 4) {
        // two overlapping 4-byte loads; the bytes they share are the same on both sides
        return load(0, std::uint32_t{}) | load(n - 4, std::uint32_t{}) << (8 * (n - 4));
    }
    if (n == 0) return 0;
    return std::uint64_t{p[0]} | std::uint64_t{p[n / 2]} << (8 * (n / 2)) |
           std::uint64_t{p[n - 1]} << (8 * (n - 1));
}

}  // namespace bitloom::codec
