/*
 * Asks for huge pages under a buffer: its start is rounded up and its end rounded down to 2 MiB,
 * and nothing is asked for when no whole page lies between.
 */
#include "stream/huge_pages.hpp"

#include <sys/mman.h>

namespace bitloom::stream {

void advise_huge_pages(const void* data, std::uint64_t bytes) noexcept {
    constexpr std::uintptr_t kHuge = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
    if (data != nullptr && last > first) {
        madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
}

}  // namespace bitloom::stream
