// The generated swap script, run for real by sh, in a directory whose name is hostile to
// the shell.

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "update/self_update.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done())
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

TEST(SelfUpdate, ScriptRotatesFilesStartsTheNewLauncherAndRemovesItself) {
    test::TempDir root("vxr-self");
    // Every character that keeps a meaning inside double quotes, plus a single quote and
    // a space; each would run `touch` if the shell interpreted it.
    const fs::path install =
        root.path() / "my game $(touch inj-dollar) `touch inj-tick` \"q\" \\ it's ${HOME}";
    fs::create_directories(install);
    const fs::path launcher = install / "vxr-launcher";
    test::write_file(launcher, "old launcher");
    test::write_file(install / "vxr-launcher.old", "stale from an interrupted update");
    // The new launcher proves it ran, and where.
    test::write_file(
        install / "vxr-launcher.update",
        "#!/bin/sh\nprintf 'started in %s' \"$(pwd)\" > \"$(dirname \"$0\")/launched\"\n");

    write_update_script(install);
    const fs::path script = install / "update_launcher.sh";
    ASSERT_TRUE(fs::exists(script));
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    auto started = std::chrono::steady_clock::now();
    run_update_script(install);
    // The script waits before it touches anything, so the launcher can exit first.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(test::read_file(launcher), "old launcher");

    ASSERT_TRUE(
        wait_for([&] { return fs::exists(install / "launched") && !fs::exists(script); }, 15s))
        << ::testing::PrintToString(test::dir_listing(root.path()));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s);

    EXPECT_EQ(test::read_file(launcher).substr(0, 9), "#!/bin/sh");
    EXPECT_EQ(test::read_file(install / "vxr-launcher.old"), "old launcher");
    EXPECT_FALSE(fs::exists(install / "vxr-launcher.update"));
    EXPECT_EQ(test::read_file(install / "launched"), "started in " + install.string());
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // Nothing ran from the path: no stray files anywhere under the root, or where the test runs.
    EXPECT_EQ(test::dir_listing(root.path()),
              (std::vector<std::string>{install.filename().string(),
                                        (install.filename() / "launched").string(),
                                        (install.filename() / "vxr-launcher").string(),
                                        (install.filename() / "vxr-launcher.old").string()}));
    for (const char* name : {"inj-dollar", "inj-tick"})
        EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

TEST(SelfUpdate, ALinkUnderTheScriptsNameIsReplacedNotWrittenThrough) {
    test::TempDir root("vxr-self");
    test::TempDir outside("vxr-outside");
    test::write_file(root.path() / "vxr-launcher", "old launcher");
    test::write_file(root.path() / "vxr-launcher.update", "new");
    test::write_file(outside.path() / "target", "not the launcher's");
    fs::permissions(outside.path() / "target", fs::perms(0644));
    fs::create_symlink(outside.path() / "target", root.path() / "update_launcher.sh");

    write_update_script(root.path());

    const auto script = root.path() / "update_launcher.sh";
    EXPECT_FALSE(fs::is_symlink(script));
    EXPECT_EQ(test::read_file(script), update_script_text(root.path()));
    EXPECT_EQ(fs::status(script).permissions(), fs::perms(0755));
    EXPECT_EQ(test::read_file(outside.path() / "target"), "not the launcher's");
    EXPECT_EQ(fs::status(outside.path() / "target").permissions(), fs::perms(0644));
    EXPECT_EQ(
        test::dir_listing(root.path()),
        (std::vector<std::string>{"update_launcher.sh", "vxr-launcher", "vxr-launcher.update"}));
}

TEST(SelfUpdate, RunWithoutScriptDoesNothing) {
    test::TempDir root("vxr-self");
    test::write_file(root.path() / "vxr-launcher.update", "new");
    run_update_script(root.path());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(test::dir_listing(root.path()), (std::vector<std::string>{"vxr-launcher.update"}));
}

} // namespace
} // namespace vxr::update
