// Large vectors on huge pages: a pass that collects millions of entries, or copies millions of
// offsets, would otherwise spend more time in page faults than in its own work (NumPy asks the
// same for its large arrays). No Python here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace bitloom::stream {

// Asks the kernel for huge pages under the whole 2 MiB pages of the `bytes` at `data`, as NumPy
// does for its large arrays: a vector of millions of entries then costs a few page faults, not
// thousands. Advice only; nothing happens where it is not taken.
void advise_huge_pages(const void* data, std::uint64_t bytes) noexcept;

// Reserves `count` entries of a vector, with huge pages under a large one.
template <class T>
void reserve_huge(std::vector<T>& values, std::uint64_t count) {
    values.reserve(count);
    advise_huge_pages(values.data(), values.capacity() * sizeof(T));
}

// Appends to a vector that grows by doubling, with huge pages under it once it is large: a
// pass that collects millions of entries takes a few page faults, and no more memory than it
// fills (up to the doubling).
template <class T>
void push_huge(std::vector<T>& values, T value) {
    if (values.size() == values.capacity()) {
        reserve_huge(values, std::max<std::uint64_t>(2 * values.capacity(), 4096 / sizeof(T)));
    }
    values.push_back(value);
}

}  // namespace bitloom::stream
