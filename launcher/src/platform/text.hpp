#pragma once
// Small UTF-8 text helpers shared by messages that shorten outside text.

#include <cstddef>
#include <string_view>

namespace vxr::platform {

// The first `count` characters (not bytes) of UTF-8 text, so a cut never splits one; the
// whole text when it is shorter.
inline std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            ++i;
    }
    return text.substr(0, i);
}

} // namespace vxr::platform
