/*
 * Checks the launcher's log from the text of a line to the files on disk: secrets blanked out, the
 * path chosen from the environment, and lines written alike to standard error and a file. The open
 * log file is state of the whole process, since log_line takes no handle, so the fixture closes it
 * after each test. Most file tests open the log, capture standard error, write, end the capture
 * and then compare.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "support/read_file.hpp"

namespace vxr::platform {
namespace {

namespace fs = std::filesystem;

// A null pointer stands for an unset variable and "" for one that is set but empty; an empty
// expected means that no path can be given.
struct PathCase {
    const char* xdg_state_home;
    const char* home;
    std::optional<std::string> expected;
};

TEST(Redact, ReplacesEverySecretAsSentAndAsAJsonStringCarriesIt) {
    struct Case {
        const char* label;
        std::string text;
        std::string secret;
        std::string expected;
    };
    // Matches are taken left to right without overlap, so "aaaa" with "aa" gives two markers, not
    // three. In the control character row the secret holds a real newline and byte 1, while the
    // text holds their JSON escapes, so the escaped form has to be searched for too.
    const Case cases[] = {
        {"absent", R"({"detail":"no"})", "s3cret", R"({"detail":"no"})"},
        {"twice", "s3cret and s3cret", "s3cret", "[redacted] and [redacted]"},
        {"back to back", "aaaa", "aa", "[redacted][redacted]"},
        {"json escaped", R"({"echo":"a"b\c"} raw=a"b\c)", "a\"b\\c",
         R"({"echo":"[redacted]"} raw=[redacted])"},
        {"control characters", R"({"echo":"x\ny\u0001"})", "x\ny\x01", R"({"echo":"[redacted]"})"},
        {"non-ASCII as it is", R"({"echo":"pä"})", "pä", R"({"echo":"[redacted]"})"},
        {"empty secret skipped", "text", "", "text"},
        {"the marker itself", "[redacted]", "[redacted]", "[redacted]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(redact(c.text, {c.secret}), c.expected);
    }
    // Matching respects case: the t of "token" and the p of "password" stay.
    EXPECT_EQ(redact("token T and password P", {"T", "P"}),
              "token [redacted] and password [redacted]");
}

TEST(LogFilePath, FollowsTheXdgRules) {
    // A state folder counts only if it is absolute; unset, empty and relative values fall back to
    // .local/state under the home folder. The home must be absolute as well, so "state" with
    // "home" gives no path.
    const PathCase cases[] = {
        {"/x/state", "/home/p", "/x/state/vexara/launcher.log"},
        {"/x/state", nullptr, "/x/state/vexara/launcher.log"},
        {"/x/state dir/", "/home/p", "/x/state dir/vexara/launcher.log"},
        {nullptr, "/home/p", "/home/p/.local/state/vexara/launcher.log"},
        {"", "/home/p", "/home/p/.local/state/vexara/launcher.log"},
        {"state", "/home/p", "/home/p/.local/state/vexara/launcher.log"},
        {"./state", "/home/my p", "/home/my p/.local/state/vexara/launcher.log"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        {"state", "home", std::nullopt},
    };
    for (const PathCase& c : cases) {
        auto got = log_file_path(c.xdg_state_home, c.home);
        std::optional<std::string> text;
        if (got)
            text = got->lexically_normal().string();
        EXPECT_EQ(text, c.expected)
            << "XDG_STATE_HOME=" << (c.xdg_state_home ? c.xdg_state_home : "(unset)")
            << " HOME=" << (c.home ? c.home : "(unset)");
    }
}

// The constructor only clears leftovers and does not create dir, so a test that needs the folder
// beforehand makes it itself. dir must stay declared before file, which is built from it, and the
// process id keeps concurrent runs apart.
struct LogFile : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("vxr-log-" + std::to_string(::getpid()));
    fs::path file = dir / "state" / "vexara" / "launcher.log";
    LogFile() { fs::remove_all(dir); }
    ~LogFile() override {
        close_log_file();
        fs::remove_all(dir);
    }

    static mode_t mode(const fs::path& path) {
        struct stat st {};
        // EXPECT is used because ASSERT cannot return from a function that gives a value; if stat
        // fails, the zeroed struct yields mode 0.
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
};

TEST_F(LogFile, EveryLineGoesToStandardErrorAndTheFileAlike) {
    ASSERT_TRUE(open_log_file(file));
    ::testing::internal::CaptureStderr();
    log_line("[LAUNCHER] first");
    log_line("  HTTP 200 \u2014 second");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[LAUNCHER] first\n  HTTP 200 \u2014 second\n");
    // Read while the log is still open, so each line must reach the file without waiting for a
    // close.
    EXPECT_EQ(test::read_file(file), err);
}

TEST_F(LogFile, LinesFromManyThreadsKeepOneOrderInBoth) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    ASSERT_TRUE(open_log_file(file));
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                log_line("[T" + std::to_string(t) + "] line " + std::to_string(i));
        });
    for (auto& thread : threads)
        thread.join();
    // The capture may end only after the joins, or late lines would miss it.
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), kThreads * kLines);
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both texts, 3200
    // lines each.
    EXPECT_TRUE(test::read_file(file) == err) << "the file's lines are in another order";
}

// Keys, names and server bodies end up in lines: none may add a line of its own or talk to
// the terminal that shows the log.
TEST_F(LogFile, OutsideTextCannotForgeALineOrReachTheTerminal) {
    ASSERT_TRUE(open_log_file(file));
    ::testing::internal::CaptureStderr();
    log_line("  FAIL: a.dat\n[LAUNCHER] All downloads and verification passed \u2014 saving "
             "version.json");
    // ESC and BEL can drive a terminal, and so can U+009B, a one-character form of ESC [. All
    // three must come out as visible escapes, while the printable U+6F22 passes unchanged.
    log_line("[AUTH] body=\x1b]0;owned\x07\x1b[2J\u009b31m\r\u6f22");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "  FAIL: a.dat\\n[LAUNCHER] All downloads and verification passed \u2014 "
                   "saving version.json\n"
                   "[AUTH] body=\\x1b]0;owned\\x07\\x1b[2J\\u009b31m\\r\u6f22\n");
    EXPECT_EQ(test::read_file(file), err);
}

TEST_F(LogFile, CreatesPrivateFoldersAndAPrivateFile) {
    // Made here so that only the two folders below it are created by open_log_file and have to be
    // private.
    fs::create_directories(dir);
    ASSERT_TRUE(open_log_file(file));
    EXPECT_EQ(mode(dir / "state"), 0700u);
    EXPECT_EQ(mode(dir / "state" / "vexara"), 0700u);
    EXPECT_EQ(mode(file), 0600u);
}

TEST_F(LogFile, NothingToRotateIsNotAnError) {
    fs::create_directories(file.parent_path());
    { std::ofstream(file.string() + ".1") << "older run"; }
    ASSERT_TRUE(rotate_log_file(file));
    EXPECT_EQ(test::read_file(file.string() + ".1"), "older run");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(LogFile, RotationKeepsExactlyOnePreviousRun) {
    for (const char* run : {"run 1", "run 2", "run 3"}) {
        // Opening does the rotation: the second open moves "run 1" to ".1", and the third puts
        // "run 2" in its place, so "run 1" is gone.
        ASSERT_TRUE(open_log_file(file)) << run;
        ::testing::internal::CaptureStderr();
        log_line(run);
        (void)::testing::internal::GetCapturedStderr(); // only the file matters here
    }
    close_log_file();
    EXPECT_EQ(test::read_file(file), "run 3\n");
    EXPECT_EQ(test::read_file(file.string() + ".1"), "run 2\n");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(file.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 2u);
}

TEST_F(LogFile, FailedOpenLeavesStandardErrorLogging) {
    fs::create_directories(dir);
    { std::ofstream(dir / "state") << "a file where a folder should be"; }
    auto opened = open_log_file(file);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find((dir / "state").string()), std::string::npos) << opened.error();
    ::testing::internal::CaptureStderr();
    log_line("[LAUNCHER] still here");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[LAUNCHER] still here\n");
}

TEST_F(LogFile, FailedOpenKeepsTheFileAlreadyOpen) {
    ASSERT_TRUE(open_log_file(file));
    fs::path other = dir / "other";
    { std::ofstream(other) << "x"; }
    // A regular file stands where the folder should be, so this open fails; the earlier file must
    // not have been closed by then.
    ASSERT_FALSE(open_log_file(other / "launcher.log"));
    ::testing::internal::CaptureStderr();
    log_line("kept");
    (void)::testing::internal::GetCapturedStderr(); // only the file matters here
    EXPECT_EQ(test::read_file(file), "kept\n");
}

} // namespace
} // namespace vxr::platform
