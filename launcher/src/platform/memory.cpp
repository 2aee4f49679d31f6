#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vxr::platform {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// [first, last): the whole pages of `align` bytes inside [begin, end).
struct Span {
    std::uintptr_t first, last;
};
Span whole_pages(std::uintptr_t begin, std::uintptr_t end, std::uintptr_t align) {
    return {(begin + align - 1) & ~(align - 1), end & ~(align - 1)};
}
} // namespace

void advise_huge_pages(void* data, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const auto [first, last] = whole_pages(begin, begin + size, kHugePage);
    if (size < kHugePage || first >= last)
        return;
    // Only a hint: a kernel that refuses it leaves the pages as they were.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void release_executable_pages(std::span<const unsigned char> data) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data.data());
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Pages shared with the data around it stay: only whole pages of this data go.
    const auto [first, last] = whole_pages(begin, begin + data.size(), page);
    if (first >= last)
        return;
    // The pages of a read-only file mapping are clean, so dropping them loses nothing.
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

} // namespace vxr::platform
