// Reversing the bits or the bytes of a number: the bit-order step (reverse_bits) and the
// byte-order step (little) of fields, shared by the packet functions and layouts.
#pragma once

#include <cstdint>

namespace bitloom::bits {

using u128 = unsigned __int128;

constexpr std::uint8_t reverse8(std::uint8_t b) noexcept {
    b = static_cast<std::uint8_t>((b & 0xF0) >> 4 | (b & 0x0F) << 4);
    b = static_cast<std::uint8_t>((b & 0xCC) >> 2 | (b & 0x33) << 2);
    return static_cast<std::uint8_t>((b & 0xAA) >> 1 | (b & 0x55) << 1);
}

constexpr std::uint64_t reverse64(std::uint64_t v) noexcept {
    v = (v >> 1 & 0x5555555555555555ULL) | (v & 0x5555555555555555ULL) << 1;
    v = (v >> 2 & 0x3333333333333333ULL) | (v & 0x3333333333333333ULL) << 2;
    v = (v >> 4 & 0x0F0F0F0F0F0F0F0FULL) | (v & 0x0F0F0F0F0F0F0F0FULL) << 4;
    return __builtin_bswap64(v);
}

constexpr u128 reverse128(u128 v) noexcept {
    return static_cast<u128>(reverse64(static_cast<std::uint64_t>(v))) << 64 |
           reverse64(static_cast<std::uint64_t>(v >> 64));
}

constexpr u128 bswap128(u128 v) noexcept {
    return static_cast<u128>(__builtin_bswap64(static_cast<std::uint64_t>(v))) << 64 |
           __builtin_bswap64(static_cast<std::uint64_t>(v >> 64));
}

}  // namespace bitloom::bits
