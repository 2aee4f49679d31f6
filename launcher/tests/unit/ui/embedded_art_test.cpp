// The art compiled into the executable gives its pages back once decoded, and reads the
// same when it is needed again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "embedded_vxr_assets.hpp"
#include "platform/memory.hpp"
#include "ui/textures.hpp"

namespace vxr::ui {
namespace {

// Resident kilobytes of the mapping that holds `address`, from /proc/self/smaps; 0 if none.
std::size_t resident_kib(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0, end = 0;
        char dash = 0;
        if (std::istringstream range(line);
            range >> std::hex >> begin >> dash >> end && dash == '-') {
            inside = begin <= at && at < end;
            continue;
        }
        if (inside && line.starts_with("Rss:"))
            return std::stoul(line.substr(4));
    }
    return 0;
}

TEST(EmbeddedArt, ReadsTheSameAfterItsPagesAreGivenBack) {
    const auto bg = embedded::bg();
    ASSERT_GT(bg.size(), std::size_t{64} << 10);
    const std::vector<unsigned char> copy(bg.begin(), bg.end()); // every page now resident
    const std::size_t before = resident_kib(bg.data());

    platform::release_executable_pages(bg);

    // All its whole pages left the process (two partial pages may stay)...
    const std::size_t after = resident_kib(bg.data());
    EXPECT_LE(after + bg.size() / 1024, before + 8) << before << " KiB, then " << after;
    // ...and reading it again brings the same bytes back from the file.
    EXPECT_TRUE(std::equal(copy.begin(), copy.end(), bg.begin()));
    auto image = decode_image(bg);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->rgba.size(), std::size_t{image->width} * image->height * 4);
    EXPECT_GT(image->width, 0u);
}

} // namespace
} // namespace vxr::ui
