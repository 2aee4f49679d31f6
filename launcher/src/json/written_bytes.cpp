/*
 * Holds the slow paths behind the canonical output buffer: making room when an append does not
 * fit, and swapping two neighbouring blocks in place.
 */
#include "json/written_bytes.hpp"

#include <array>
#include <new>

#include "platform/memory.hpp"

namespace vxr::json {

bool WrittenBytes::grow(std::size_t more) {
    // After a failure the buffer is empty, so later writes land here again and are dropped without
    // another allocation.
    if (failed_)
        return false;
    try {
        // Not filled first: every byte is written before it is read.
        bytes_.resize_and_overwrite(std::max(size_ + more, 2 * bytes_.size()),
                                    [](char*, std::size_t n) { return n; });
        platform::advise_huge_pages(bytes_.data() + size_, bytes_.size() - size_);
        return true;
    } catch (const std::bad_alloc&) {
        fail();
        return false;
    }
}

void rotate_bytes(char* first, char* middle, char* last) {
    const std::size_t left = static_cast<std::size_t>(middle - first);
    const std::size_t right = static_cast<std::size_t>(last - middle);
    if (left == 0 || right == 0)
        return;
    const std::size_t shorter = std::min(left, right);
    std::array<char, 256> small; // a member of a file's entry, without an allocation
    std::string large;
    char* aside = small.data();
    // The allocation can throw, but does so before a byte has moved.
    if (shorter > small.size()) {
        large.resize(shorter);
        aside = large.data();
    }
    // With ab|cde, ab is set aside, cde moves to the front and ab follows it: cdeab. The longer
    // block may overlap its destination, hence memmove.
    if (left <= right) {
        std::memcpy(aside, first, left);
        std::memmove(first, middle, right);
        std::memcpy(first + right, aside, left);
    } else {
        std::memcpy(aside, middle, right);
        std::memmove(first + right, first, left);
        std::memcpy(first, aside, right);
    }
}

} // namespace vxr::json
