#include "platform/memory.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace vxr::platform {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
} // namespace

void advise_huge_pages(void* data, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + size) & ~(kHugePage - 1);
    if (size < kHugePage || first >= last)
        return;
    // Only a hint: a kernel that refuses it leaves the pages as they were.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

} // namespace vxr::platform
