#include "platform/memory.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace vxr::platform {

namespace {
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The whole pages of `align` bytes inside [data, data + size): where they start, relative to
// `data`, and how many bytes they cover (0 when there is none).
struct Pages {
    std::size_t offset, length;
};
Pages whole_pages(const void* data, std::size_t size, std::uintptr_t align) {
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + align - 1) & ~(align - 1);
    const std::uintptr_t last = (begin + size) & ~(align - 1);
    if (first >= last)
        return {0, 0};
    return {first - begin, last - first};
}
} // namespace

void advise_huge_pages(void* data, std::size_t size) {
    const Pages pages = whole_pages(data, size, kHugePage);
    if (pages.length == 0)
        return;
    // Only a hint: a kernel that refuses it leaves the pages as they were.
    (void)::madvise(static_cast<char*>(data) + pages.offset, pages.length, MADV_HUGEPAGE);
}

void release_executable_pages(std::span<const unsigned char> data) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // Pages shared with the data around it stay: only whole pages of this data go.
    const Pages pages = whole_pages(data.data(), data.size(), page);
    if (pages.length == 0)
        return;
    // The pages of a read-only file mapping are clean, so dropping them loses nothing; the
    // call takes a pointer to writable memory but writes nothing.
    auto* first = const_cast<unsigned char*>(data.data()) + pages.offset;
    (void)::madvise(first, pages.length, MADV_DONTNEED);
}

} // namespace vxr::platform
