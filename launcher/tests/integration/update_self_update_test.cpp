// The generated swap script, run for real by sh, in a directory whose name is
// hostile to the shell.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "platform/install_lock.hpp"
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

// Whether a flock(1) started in `dir` is running: the script's wait for the
// lock, seen from outside.
bool flock_waiting_in(const fs::path& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::error_code cwd_ec;
        if (std::getline(comm, name) && name == "flock" &&
            fs::read_symlink(e.path() / "cwd", cwd_ec) == dir)
            return true;
    }
    return false;
}

TEST(SelfUpdate, ScriptRotatesFilesStartsTheNewLauncherAndRemovesItself) {
    test::TempDir root("vxr-self");
    // Every character that keeps a meaning inside double quotes, plus a single
    // quote and a space; each would run `touch` if the shell interpreted it.
    const fs::path install =
        root.path() / "my game $(touch inj-dollar) `touch inj-tick` \"q\" \\ it's ${HOME}";
    fs::create_directories(install);
    const fs::path launcher = install / "vxr-launcher";
    test::write_file(launcher, "old launcher");
    test::write_file(install / "vxr-launcher.old", "stale from an interrupted update");
    // The new launcher proves it ran, and where.
    test::write_file(install / "vxr-launcher.update",
                     "#!/bin/sh\nprintf 'started in %s' \"$(pwd)\" > \"$(dirname "
                     "\"$0\")/launched\"\n");

    write_update_script(install);
    const fs::path script = install / "update_launcher.sh";
    ASSERT_TRUE(fs::exists(script));
    struct stat st {};
    ASSERT_EQ(::stat(script.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);

    // The launcher holds the installation until it has ended; the script waits
    // for that before it touches anything.
    auto held = platform::lock_installation(install, platform::LockWait::NoWait);
    ASSERT_TRUE(held && *held);
    run_update_script(install);
    ASSERT_TRUE(wait_for([&] { return flock_waiting_in(install); }, 15s));
    EXPECT_EQ(test::read_file(launcher), "old launcher");
    EXPECT_TRUE(fs::exists(install / "vxr-launcher.update"));
    held->reset(); // the launcher ends

    ASSERT_TRUE(
        wait_for([&] { return fs::exists(install / "launched") && !fs::exists(script); }, 15s))
        << ::testing::PrintToString(test::dir_listing(root.path()));

    EXPECT_EQ(test::read_file(launcher).substr(0, 9), "#!/bin/sh");
    EXPECT_EQ(test::read_file(install / "vxr-launcher.old"), "old launcher");
    EXPECT_FALSE(fs::exists(install / "vxr-launcher.update"));
    EXPECT_EQ(test::read_file(install / "launched"), "started in " + install.string());
    ASSERT_EQ(::stat(launcher.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // Nothing ran from the path: no stray files anywhere under the root, or where
    // the test runs.
    EXPECT_EQ(test::dir_listing(root.path()),
              (std::vector<std::string>{install.filename().string(),
                                        (install.filename() / "launched").string(),
                                        (install.filename() / "vxr-install.lock").string(),
                                        (install.filename() / "vxr-launcher").string(),
                                        (install.filename() / "vxr-launcher.old").string()}));
    for (const char* name : {"inj-dollar", "inj-tick"})
        EXPECT_FALSE(fs::exists(fs::current_path() / name)) << name;
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Starts `sh update_launcher.sh` in a process group of its own, so that a kill
// ends the script and whatever it runs at that moment, as a logout would.
pid_t start_script_group(const fs::path& install) {
    const std::string script = (install / "update_launcher.sh").string();
    std::vector<char*> argv{const_cast<char*>("sh"), const_cast<char*>(script.c_str()), nullptr};
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "sh", &actions, &attr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return pid;
}

// Waits until every process of the group `pid` leads has ended, reaped by this process:
// the script's commands (an mv finishing its rename) and the launcher it starts in the
// background (writing its mark) may outlive the shell. Orphans come to this process while
// it is their subreaper (SubreaperScope).
void wait_for_group(pid_t pid) {
    while (::waitpid(-pid, nullptr, 0) > 0 || errno == EINTR) {
    }
}

// While it lives, orphaned descendants are reparented to this process, not to init, so that
// wait_for_group sees them end.
struct SubreaperScope {
    SubreaperScope() { EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
    ~SubreaperScope() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    SubreaperScope(const SubreaperScope&) = delete;
    SubreaperScope& operator=(const SubreaperScope&) = delete;
};

bool is_executable_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

// The script killed at evenly spaced moments from its start to a little past
// its end: every time a whole launcher, old or new, is at vxr-launcher and can
// be started, and the next start finishes what the script left half done.
TEST(SelfUpdate, AKillAtAnyMomentOfTheSwapLeavesARunnableLauncher) {
    constexpr int kKills = 50;
    const SubreaperScope subreaper;
    test::TempDir root("vxr-swap-kill");
    const fs::path install = root.path() / "game";
    const fs::path launcher = install / "vxr-launcher";
    const std::string old_launcher = "#!/bin/sh\n# the old launcher\n";
    const std::string new_launcher = "#!/bin/sh\n: > \"$(dirname \"$0\")/started\"\n";
    auto prepare = [&] {
        fs::remove_all(install);
        test::write_file(launcher, old_launcher);
        test::write_file(install / "vxr-launcher.update", new_launcher);
        test::write_file(install / "vxr-launcher.old", "left by an earlier update");
        fs::permissions(launcher, fs::perms(0755));
        fs::permissions(install / "vxr-launcher.update", fs::perms(0755));
        // The launcher that writes the script holds the installation's lock, so its lock
        // file is there; here no launcher holds it by the time the script runs.
        ASSERT_TRUE(platform::lock_installation(install, platform::LockWait::NoWait));
        write_update_script(install);
    };

    // How long a whole run of the script takes here.
    auto whole = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 3; ++i) {
        prepare();
        const auto began = std::chrono::steady_clock::now();
        const pid_t pid = start_script_group(install);
        ::waitpid(pid, nullptr, 0);
        whole = std::max(whole, std::chrono::steady_clock::now() - began);
        wait_for_group(pid);
        ASSERT_EQ(test::read_file(launcher), new_launcher);
    }

    std::map<std::string, int> left; // what the kills left, by the state of the swap
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k + 1));
        prepare();
        const auto began = std::chrono::steady_clock::now();
        const pid_t pid = start_script_group(install);
        std::this_thread::sleep_until(began + whole * 3 / 2 * k / kKills);
        ::kill(-pid, SIGKILL);
        wait_for_group(pid);

        ASSERT_TRUE(is_executable_file(launcher))
            << ::testing::PrintToString(test::dir_listing(install));
        const std::string now = test::read_file(launcher);
        ASSERT_TRUE(now == old_launcher || now == new_launcher) << now;
        const bool script = fs::exists(install / "update_launcher.sh");
        if (now == old_launcher)
            ++left[test::read_file(install / "vxr-launcher.old") == old_launcher ? "linked"
                                                                                 : "not begun"];
        else
            ++left[script ? "swapped, script left" : "done"];

        // The next start, holding the installation, finishes the swap.
        auto finished = finish_launcher_swap(install);
        ASSERT_TRUE(finished.has_value()) << finished.error();
        EXPECT_EQ(*finished, now == old_launcher ? SwapFinish::Swapped : SwapFinish::NothingToDo);
        EXPECT_EQ(test::read_file(launcher), new_launcher);
        EXPECT_TRUE(is_executable_file(launcher));
        EXPECT_EQ(test::read_file(install / "vxr-launcher.old"), old_launcher);
        EXPECT_FALSE(fs::exists(install / "vxr-launcher.update"));
        EXPECT_FALSE(fs::exists(install / "update_launcher.sh"));
    }
    std::cout << "a run takes "
              << std::chrono::duration_cast<std::chrono::microseconds>(whole).count()
              << " us; the kills left:";
    for (const auto& [state, count] : left)
        std::cout << " " << state << " " << count << ";";
    std::cout << "\n";
    // The moments cover the swap: some kills came before it began, some once it had. (Under
    // load a run may outlast the measured one, so the kills need not reach its very end.)
    EXPECT_GT(left["not begun"], 0);
    EXPECT_GT(left["linked"] + left["swapped, script left"] + left["done"], 0);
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
