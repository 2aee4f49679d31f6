/*
 * Starts real programs and checks what they inherit, where they run, who reaps them and how a
 * failed start is reported. The children leave their findings in files in a folder of the
 * fixture's own, which are read only after exit_status has waited for the child. The last test
 * makes the system refuse a thread and expects the process to end with a message.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "support/read_file.hpp"

// Handed to posix_spawnp below, which takes the child's environment as an argument.
extern char** environ;

namespace vxr::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct SpawnProgram : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("vxr-spawn-" + std::to_string(::getpid()));
    SpawnProgram() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~SpawnProgram() override { fs::remove_all(dir); }

    // Waits for the caller's child and gives its exit status.
    static int exit_status(pid_t pid) {
        int status = 0;
        // A signal can interrupt the wait before the child has ended, so EINTR means try again. A
        // child killed by a signal gives -1 in the end.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

struct SignalMasks {
    std::uint64_t ignored = 0, blocked = 0;
};

// The "SigIgn:" and "SigBlk:" lines of a copy of /proc/<pid>/status.
SignalMasks parse_masks(const std::string& status) {
    SignalMasks masks;
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        // The label is seven characters long, and stoull skips the blank after it. The rest is a
        // hexadecimal mask: 1000 sets bit 12, which is signal 13, SIGPIPE on Linux.
        if (line.starts_with("SigIgn:"))
            masks.ignored = std::stoull(line.substr(7), nullptr, 16);
        else if (line.starts_with("SigBlk:"))
            masks.blocked = std::stoull(line.substr(7), nullptr, 16);
    }
    return masks;
}

// Signals count from 1 but bits from 0. The argument must lie between 1 and 64, or the shift is
// undefined.
constexpr std::uint64_t bit(int signal) {
    return std::uint64_t{1} << (signal - 1);
}

TEST_F(SpawnProgram, ChildStartsWithDefaultSignalsAndNoneBlocked) {
    struct sigaction ignore = {};
    struct sigaction saved_action = {};
    // SIG_IGN is needed here: an ignored signal stays ignored across exec, whereas a handler would
    // be reset to the default and prove nothing.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &saved_action), 0);
    sigset_t usr1, saved_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &saved_mask), 0);

    // cp copies its own status: what the started program itself sees, with no shell between
    // (a shell may clear the mask it was given). Started plainly, cp inherits both settings,
    // so the check below would see them.
    std::string inherited_copy = (dir / "inherited").string();
    char cp[] = "cp", status[] = "/proc/self/status";
    char* argv[] = {cp, status, inherited_copy.data(), nullptr};
    pid_t plain = 0;
    const int plain_rc = ::posix_spawnp(&plain, "cp", nullptr, nullptr, argv, environ);

    // Must run before the settings are restored, and on this thread, since the signal mask belongs
    // to the thread.
    auto started =
        spawn_program({"cp", {"/proc/self/status", "signals"}, dir}, ChildReaping::Caller);

    ::pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    ::sigaction(SIGPIPE, &saved_action, nullptr);

    // The checks wait until both settings are restored, because a failing ASSERT returns at once
    // and would leave them changed for later tests.
    ASSERT_EQ(plain_rc, 0);
    ASSERT_EQ(exit_status(plain), 0);
    const SignalMasks inherited = parse_masks(test::read_file(dir / "inherited"));
    EXPECT_TRUE(inherited.ignored & bit(SIGPIPE));
    EXPECT_TRUE(inherited.blocked & bit(SIGUSR1));

    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(exit_status(*started), 0);
    const SignalMasks masks = parse_masks(test::read_file(dir / "signals"));
    EXPECT_FALSE(masks.ignored & bit(SIGPIPE)) << std::hex << masks.ignored;
    EXPECT_EQ(masks.blocked, 0u) << std::hex << masks.blocked;
}

TEST_F(SpawnProgram, RunsInTheGivenWorkingDirectoryWithTheGivenArguments) {
    // After the script, sh takes the next word as $0 and "a b" as $1; the blank shows that the
    // argument arrives unsplit.
    auto started =
        spawn_program({"sh", {"-c", "pwd -P > where; printf %s \"$1\" > arg", "sh", "a b"}, dir},
                      ChildReaping::Caller);
    ASSERT_TRUE(started) << started.error();
    ASSERT_EQ(exit_status(*started), 0);
    // pwd -P resolves symbolic links, so the expected path must be canonical too.
    EXPECT_EQ(test::read_file(dir / "where"), fs::canonical(dir).string() + "\n");
    EXPECT_EQ(test::read_file(dir / "arg"), "a b");
}

TEST_F(SpawnProgram, TheChildIsReapedOnlyWhenAskedTo) {
    // Looked at without reaping (WNOWAIT): a zombie is an exited child, a reaped one is no
    // longer our child at all.
    auto state = [](pid_t pid) -> std::string {
        // With WNOHANG, waitid succeeds even if the child has not exited and leaves si_pid at
        // zero, which is how "running" is told apart.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
            return errno == ECHILD ? "reaped" : "error";
        return info.si_pid == pid ? "exited" : "running";
    };
    // Polls until the child is in the wanted state, or ten seconds have passed.
    auto state_after = [&](pid_t pid, const std::string& wanted) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        std::string seen = state(pid);
        while (seen != wanted && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
            seen = state(pid);
        }
        // Gives the last state seen, so a timeout shows what the child was doing instead.
        return seen;
    };

    auto detached = spawn_program({"true", {}, std::nullopt}, ChildReaping::DetachedThread);
    ASSERT_TRUE(detached);
    EXPECT_EQ(state_after(*detached, "reaped"), "reaped");

    auto kept = spawn_program({"true", {}, std::nullopt}, ChildReaping::Caller);
    ASSERT_TRUE(kept);
    EXPECT_EQ(state_after(*kept, "exited"), "exited");
    EXPECT_EQ(exit_status(*kept), 0);
}

TEST_F(SpawnProgram, FailuresGiveTheSystemsErrorNumber) {
    // A missing working directory is reported like a missing program, as an error of the start
    // itself and not as a child's exit status.
    const std::pair<ProgramStart, int> cases[] = {
        {{"vxr-no-such-program", {}, std::nullopt}, ENOENT},
        {{"/nonexistent-vxr-dir/program", {}, std::nullopt}, ENOENT},
        {{"true", {}, dir / "missing"}, ENOENT},
    };
    for (const auto& [start, error] : cases) {
        auto started = spawn_program(start, ChildReaping::Caller);
        ASSERT_FALSE(started) << start.program;
        EXPECT_EQ(started.error(),
                  std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")")
            << start.program;
    }
}

TEST(ThreadStart, AThreadTheSystemRefusesStopsTheLauncherWithItsMessage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer keeps its own books on every thread it starts";
#endif
    // The statement runs in a child process, so the huge default stack size does not reach later
    // tests. Status 0 would mean that the thread had started; 1 must come from start_detached
    // itself.
    EXPECT_EXIT(
        {
            // No stack of this size can be mapped, so every new thread is refused.
            pthread_attr_t attr;
            pthread_attr_init(&attr);
            pthread_attr_setstacksize(&attr, std::size_t{1} << 62);
            pthread_setattr_default_np(&attr);
            start_detached([] {});
            std::_Exit(0); // a thread started after all
        },
        ::testing::ExitedWithCode(1), "failed to spawn thread");
}

} // namespace
} // namespace vxr::platform
