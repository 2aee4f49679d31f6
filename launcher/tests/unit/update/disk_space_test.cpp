// The room an update needs at its peak, from what it writes and what that replaces.

#include <gtest/gtest.h>

#include "update/disk_space.hpp"

namespace vxr::update {
namespace {

constexpr std::uint64_t kBlock = 4096;
constexpr std::uint64_t kMiB = 1 << 20;

struct NeedCase {
    const char* label;
    std::vector<PlannedWrite> writes;
    std::size_t in_flight;
    std::uint64_t needed;
};

TEST(DiskSpace, NeededIsTheLastingGrowthPlusWhatTheFilesInFlightHoldAtOnce) {
    const NeedCase cases[] = {
        {"a new file", {{10 * kMiB, 0, 0}}, 1, 10 * kMiB},
        // Written beside the old one, renamed over it: both stand until the rename.
        {"a file replaced by a larger one", {{10 * kMiB, 4 * kMiB, 0}}, 1, 10 * kMiB},
        {"a file replaced by a smaller one", {{4 * kMiB, 10 * kMiB, 0}}, 1, 4 * kMiB},
        {"the same size", {{8 * kMiB, 8 * kMiB, 0}}, 1, 8 * kMiB},
        // One at a time, the peak is the lasting growth of all plus the largest old file
        // standing beside its replacement.
        {"two replacements, one at a time",
         {{10 * kMiB, 4 * kMiB, 0}, {3 * kMiB, 6 * kMiB, 0}},
         1,
         (6 + 4) * kMiB},
        {"two replacements at once",
         {{10 * kMiB, 4 * kMiB, 0}, {3 * kMiB, 6 * kMiB, 0}},
         2,
         (6 + 4 + 3) * kMiB},
        // The launcher is staged beside the running one under a name of its own.
        {"the launcher staged", {{20 * kMiB, 0, 0}, {1 * kMiB, 1 * kMiB, 0}}, 2, 21 * kMiB},
        // A partial file an earlier run left already takes its room: only the rest is new.
        {"a download resumed", {{10 * kMiB, 0, 6 * kMiB}}, 1, 4 * kMiB},
        {"a resumed replacement", {{10 * kMiB, 8 * kMiB, 6 * kMiB}}, 1, 4 * kMiB},
        // A patched file is rebuilt beside the old one, whatever part of it came as chunks.
        {"a file patched from chunks", {{64 * kMiB, 64 * kMiB, 0}}, 1, 64 * kMiB},
        // Every file takes whole blocks.
        {"small files round up to blocks", {{1, 0, 0}, {kBlock + 1, 0, 0}}, 2, 3 * kBlock},
        {"nothing", {}, 32, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bytes_needed(c.writes, c.in_flight, kBlock, 0), c.needed) << c.label;
    EXPECT_EQ(bytes_needed({{kMiB, 0, 0}}, 1, kBlock, 5000), kMiB + 5000) << "records on top";
}

TEST(DiskSpace, ShortfallsAreShownInMegabytesOrGigabytesRoundedUp) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {1, "1 MB"},
        {kMiB, "1 MB"},
        {kMiB + 1, "2 MB"},
        {1023 * kMiB, "1023 MB"},
        {1024 * kMiB, "1.0 GB"},
        {1536 * kMiB, "1.5 GB"},
        {1536 * kMiB + 1, "1.6 GB"},
        {40 * 1024 * kMiB, "40.0 GB"},
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(DiskSpace, TheRoomOfAFolderIsItsFileSystemsAndAMissingFolderSaysWhy) {
    auto room = disk_room("/tmp");
    ASSERT_TRUE(room) << room.error();
    EXPECT_GT(room->block_size, 0u);
    EXPECT_FALSE(disk_room("/nonexistent/vxr-launcher-test"));
}

} // namespace
} // namespace vxr::update
