// The second start's way to the running launcher: no other local user can take it first, and
// a launcher that crashed leaves nothing that bars the next one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/running_instance.hpp"

namespace vxr::platform {
namespace {

namespace fs = std::filesystem;

// A uid no account uses: the other local user.
constexpr uid_t kOtherUser = 65532;
constexpr int kWaitMs = 5000;

// Reads one byte from `fd` within the deadline; none when nothing came.
std::optional<char> read_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c = 0;
    if (::poll(&p, 1, kWaitMs) != 1 || ::read(fd, &c, 1) != 1)
        return std::nullopt;
    return c;
}

// Another user's process that binds every name it can predict for `install_dir`: the
// abstract name made of the directory's device and inode. It holds them until destroyed.
struct Squatter {
    pid_t pid = -1;
    int to = -1;
    int from = -1;

    explicit Squatter(const fs::path& install_dir) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            const std::string uid = std::to_string(kOtherUser);
            const std::string reuid = "--reuid=" + uid, regid = "--regid=" + uid;
            const char* script = R"(
import os, socket, sys
st = os.stat(sys.argv[1])
held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
held.bind("\0vexara-launcher/%x:%x" % (st.st_dev, st.st_ino))
held.listen(4)
print("squatting", flush=True)
sys.stdin.read()
)";
            ::execlp("setpriv", "setpriv", reuid.c_str(), regid.c_str(), "--clear-groups",
                     // Debian's own: a python3 earlier on root's PATH may sit in root's home.
                     "/usr/bin/python3", "-c", script, install_dir.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to = in[1];
        from = out[0];
    }
    // True once it holds the name.
    bool squatting() const {
        std::string said;
        while (auto c = read_byte(from)) {
            if (*c == '\n')
                return said == "squatting";
            said += *c;
        }
        return false;
    }
    ~Squatter() {
        ::close(to); // it ends when its input does
        ::close(from);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
};

// A launcher in a process of its own: it listens, says so, writes one byte for each show
// request, and is killed as a crash would end it.
struct FirstLauncher {
    pid_t pid = -1;
    int from = -1;

    explicit FirstLauncher(const fs::path& install_dir) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            const int to = out[1];
            auto listening =
                listen_for_show_requests(install_dir, [to] { (void)::write(to, "s", 1); });
            (void)::write(to, listening ? "l" : "x", 1);
            if (!listening)
                (void)::write(to, listening.error().data(), listening.error().size());
            for (;;)
                ::pause();
        }
        ::close(out[1]);
        from = out[0];
    }
    void crash() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~FirstLauncher() {
        if (pid > 0)
            crash();
        ::close(from);
    }
};

// Sets an environment variable (none: unsets it) for one scope.
struct ScopedEnv {
    std::string name;
    std::optional<std::string> old;
    ScopedEnv(std::string n, const std::optional<std::string>& value) : name(std::move(n)) {
        if (const char* v = std::getenv(name.c_str()))
            old = v;
        value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }
    ~ScopedEnv() { old ? ::setenv(name.c_str(), old->c_str(), 1) : ::unsetenv(name.c_str()); }
};

// A socket file anywhere under `dir`.
bool holds_a_socket(const fs::path& dir) {
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(dir, ec))
        if (entry.is_socket())
            return true;
    return false;
}

TEST(RunningInstance, NoOtherUserTakesItFirstAndACrashLeavesNothingInTheWay) {
    const bool as_root = ::geteuid() == 0;
    if (!as_root)
        std::cout << "note: not root, so no second user squats the name\n";
    const fs::path root =
        fs::temp_directory_path() / ("vxr-instance-" + std::to_string(::getpid()));
    struct Case {
        const char* label;
        std::optional<const char*> runtime_dir; // beneath root
        fs::perms runtime_mode;
    };
    const Case cases[] = {
        {"a private runtime folder", "run", fs::perms::owner_all},
        {"no runtime folder", std::nullopt, fs::perms::none},
        {"a runtime folder others may write", "open", fs::perms::all},
        {"a runtime folder others may read", "shared",
         fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
             fs::perms::others_read | fs::perms::others_exec},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path dir = root / std::to_string(++n);
        const fs::path install_dir = dir / "install";
        fs::create_directories(install_dir);
        // The other user may look at the installation, as on a shared machine.
        for (const fs::path& p : {root, dir, install_dir})
            fs::permissions(p, fs::perms::owner_all | fs::perms::group_read |
                                   fs::perms::group_exec | fs::perms::others_read |
                                   fs::perms::others_exec);
        std::optional<std::string> runtime;
        if (c.runtime_dir) {
            runtime = (dir / *c.runtime_dir).string();
            fs::create_directory(*runtime);
            fs::permissions(*runtime, c.runtime_mode);
        }
        ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime);
        ScopedEnv state_env("XDG_STATE_HOME", (dir / "state").string());

        std::optional<Squatter> squatter;
        if (as_root) {
            squatter.emplace(install_dir);
            ASSERT_TRUE(squatter->squatting()) << "the other user could not start";
        }

        // The player's first start listens; the second shows it.
        {
            FirstLauncher first(install_dir);
            std::string said;
            const auto listening = read_byte(first.from);
            ASSERT_TRUE(listening);
            if (*listening != 'l') {
                while (auto c2 = read_byte(first.from))
                    said += *c2;
                FAIL() << "the first start could not listen: " << said;
            }
            const auto shown = ask_to_show(install_dir);
            EXPECT_TRUE(shown) << shown.error();
            EXPECT_EQ(read_byte(first.from), 's') << "the first launcher was asked to show";
            if (runtime && c.runtime_mode != fs::perms::owner_all) {
                EXPECT_FALSE(holds_a_socket(*runtime)) << "a folder others may use holds it";
            }
            first.crash();
        }

        // After the crash no one answers, and the next start listens in its place.
        EXPECT_FALSE(ask_to_show(install_dir)) << "a dead launcher answered";
        int asked[2];
        ASSERT_EQ(::pipe2(asked, O_CLOEXEC), 0);
        const int to = asked[1];
        const auto again =
            listen_for_show_requests(install_dir, [to] { (void)::write(to, "s", 1); });
        ASSERT_TRUE(again) << again.error();
        const auto shown = ask_to_show(install_dir);
        EXPECT_TRUE(shown) << shown.error();
        EXPECT_EQ(read_byte(asked[0]), 's');
        // The listener lives on with this process, so its pipe does too.
    }
    fs::remove_all(root);
}

} // namespace
} // namespace vxr::platform
