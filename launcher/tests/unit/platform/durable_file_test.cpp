#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/durable_file.hpp"
#include "support/read_file.hpp"

namespace vxr::platform {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(DurableFile, ReplacesWholeOrLeavesTheOldContent) {
    const fs::path dir = fs::temp_directory_path() / ("vxr-durable-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const fs::path record = dir / "version.json";

    ASSERT_TRUE(write_file_durably(record, "first").has_value());
    EXPECT_EQ(test::read_file(record), "first");
    EXPECT_EQ(fs::status(record).permissions(), fs::perms::owner_read | fs::perms::owner_write |
                                                    fs::perms::group_read | fs::perms::others_read);
    ASSERT_TRUE(write_file_durably(record, "second, longer").has_value());
    EXPECT_EQ(test::read_file(record), "second, longer");
    EXPECT_EQ(entries(dir), 1u) << "a temporary file was left";

    // A folder in the way: the replacement fails, says so, and leaves nothing behind.
    const fs::path blocked = dir / "blocked.json";
    fs::create_directories(blocked / "inside");
    auto failed = write_file_durably(blocked, "never");
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().starts_with("could not replace " + blocked.string() + ": "))
        << failed.error();
    EXPECT_TRUE(fs::is_directory(blocked / "inside"));
    EXPECT_EQ(entries(dir), 2u) << "a temporary file was left";

    // A folder that does not exist: nothing can be created there.
    auto nowhere = write_file_durably(dir / "missing" / "version.json", "never");
    ASSERT_FALSE(nowhere.has_value());
    EXPECT_TRUE(nowhere.error().starts_with("could not create a file in ")) << nowhere.error();
    fs::remove_all(dir);
}

// A record is created as any new file is, 0666 less the umask, so the player's umask decides
// who may read it; an exact mode is kept whatever the umask.
TEST(DurableFile, NewRecordsFollowTheUmask) {
    struct Case {
        mode_t umask;
        std::optional<unsigned> exact;
        unsigned mode;
    };
    const std::vector<Case> cases = {
        {022, std::nullopt, 0644}, {002, std::nullopt, 0664}, {077, std::nullopt, 0600},
        {0, std::nullopt, 0666},   {077, 0755u, 0755},
    };
    const fs::path dir =
        fs::temp_directory_path() / ("vxr-durable-mode-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask);
        const mode_t saved = ::umask(c.umask);
        auto written = write_file_durably(dir / "version.json", "{}", c.exact);
        ::umask(saved);
        ASSERT_TRUE(written.has_value()) << written.error();
        struct stat st {};
        ASSERT_EQ(::stat((dir / "version.json").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    }
    fs::remove_all(dir);
}

// A batch flushes what it was given, and one directory it could not remember fails the whole
// flush: a record must never be written after a flush that left files out.
TEST(DurableBatch, FlushesWhatItHoldsAndFailsWhenItMissedADirectory) {
    struct Case {
        const char* label;
        std::vector<const char*> dirs; // nullptr: a descriptor that is not open
        bool flushes;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, true},
        {"one folder", {"/tmp"}, true},
        {"the same file system twice", {"/tmp", "/tmp"}, true},
        {"two file systems", {"/tmp", "/proc"}, true},
        {"a closed descriptor", {"/tmp", nullptr}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        DurableBatch batch;
        for (const char* dir : c.dirs) {
            const int fd = dir ? ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
            batch.add(fd);
            if (fd >= 0)
                ::close(fd); // the batch keeps its own descriptor
        }
        auto flushed = batch.flush();
        EXPECT_EQ(flushed.has_value(), c.flushes);
        if (!flushed) {
            EXPECT_TRUE(flushed.error().starts_with("could not flush the installation: Bad file "
                                                    "descriptor"))
                << flushed.error();
        }
    }
}

} // namespace
} // namespace vxr::platform
