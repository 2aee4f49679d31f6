// Two headless updaters on one installation at once: the second waits for the first (or,
// told not to wait, ends at once with its own status), so the files are written by one
// process only and each is fetched once. Another local user can hold neither out.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <map>

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "platform/install_lock.hpp"
#include "release_support.hpp"
#include "transfer/download.hpp"
#include "update_support.hpp"

#ifdef VXR_UPDATE_TOOL

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace transfer;
using Clock = std::chrono::steady_clock;

constexpr int kExitReady = 0;
constexpr int kExitBusy = 3;
constexpr auto kPatience = 30s;

// The words of one vxr-update run on `install` against `url`, trusting `signer`'s key.
std::vector<std::string> update_words(const fs::path& install, const std::string& url,
                                      const test::Signer& signer, bool no_wait) {
    std::vector<std::string> w{
        VXR_UPDATE_TOOL,
        "--install-dir",
        install.string(),
        "--update-url",
        url,
        "--public-key",
        platform::hex_encode(std::string_view(
            reinterpret_cast<const char*>(signer.public_key.data()), signer.public_key.size()))};
    if (no_wait)
        w.push_back("--no-wait");
    return w;
}

// One vxr-update process with its standard error on a pipe that the test reads.
class ToolRun {
  public:
    explicit ToolRun(std::vector<std::string> words) {
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        int fds[2], input[2];
        if (::pipe2(fds, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        ::close(input[0]);
        err_ = fds[0];
        in_ = input[1];
        if (spawned != 0)
            throw std::runtime_error("posix_spawn failed");
    }
    ToolRun(const ToolRun&) = delete;
    ToolRun& operator=(const ToolRun&) = delete;
    ~ToolRun() {
        close_input();
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(err_);
    }

    // Reads standard error until it holds `text` or ends; false when neither happened in time.
    bool said(const std::string& text, std::chrono::seconds limit = kPatience) {
        const auto until = Clock::now() + limit;
        while (said_.find(text) == std::string::npos) {
            if (closed_ || !read_some(until))
                return false;
        }
        return true;
    }

    // Reads standard error to its end and collects the exit status; nothing when the
    // process did not end in time.
    std::optional<int> exit_status(std::chrono::seconds limit = kPatience) {
        const auto until = Clock::now() + limit;
        while (!closed_)
            if (!read_some(until))
                return std::nullopt;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    const std::string& stderr_text() const { return said_; }

    // Ends its standard input: a process that waits for a line there goes on.
    void close_input() {
        if (in_ >= 0)
            ::close(in_);
        in_ = -1;
    }

  private:
    // False when the time ran out first.
    bool read_some(Clock::time_point until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms)
            return false;
        pollfd p{err_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char block[4096];
        const ssize_t got = ::read(err_, block, sizeof block);
        if (got <= 0)
            closed_ = true;
        else
            said_.append(block, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int err_ = -1;
    int in_ = -1;
    bool closed_ = false;
    std::string said_;
};

// An update server whose one file is held back until the test lets it go, so that a run is
// known to be in the middle of its downloads. It counts what each path was asked for.
class GatedServer {
  public:
    explicit GatedServer(const std::vector<test::Entry>& release, const test::Signer& signer) {
        const std::string manifest = test::signed_doc(test::manifest_json(release), signer);
        server_.http.Get("/main/manifest.json", [this, manifest](const auto&, auto& res) {
            count("manifest.json");
            res.set_content(manifest, "application/json");
        });
        server_.http.Get("/main/news.txt", [](const auto&, auto& res) { res.status = 404; });
        for (const auto& e : release) {
            server_.http.Get("/main/files/" + e.key, [this, e](const auto&, auto& res) {
                count(e.key);
                if (e.key == kGated) {
                    std::unique_lock guard(lock_);
                    ++held_;
                    changed_.notify_all();
                    changed_.wait_for(guard, kPatience, [this] { return open_; });
                }
                res.set_content(e.content, "application/octet-stream");
            });
        }
        server_.start();
    }
    ~GatedServer() { let_go(); }

    static constexpr const char* kGated = "held.dat";

    std::string url(const std::string& path) const { return server_.url(path); }

    // Waits until a request for the held file is being held.
    bool holding() {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, kPatience, [this] { return held_ > 0; });
    }
    void let_go() {
        std::lock_guard guard(lock_);
        open_ = true;
        changed_.notify_all();
    }
    std::map<std::string, int> counts() {
        std::lock_guard guard(lock_);
        return counts_;
    }

  private:
    void count(const std::string& key) {
        std::lock_guard guard(lock_);
        ++counts_[key];
    }

    test::LoopbackServer server_;
    std::mutex lock_;
    std::condition_variable changed_;
    int held_ = 0;
    bool open_ = false;
    std::map<std::string, int> counts_;
};

struct Overlap {
    std::string label;
    bool no_wait;
};

class UpdateToolOverlap : public ::testing::TestWithParam<Overlap> {};

TEST_P(UpdateToolOverlap, TheSecondRunNeverWritesBesideTheFirst) {
    constexpr int kRounds = 8;
    const test::Signer signer;
    std::vector<test::Entry> release;
    for (int i = 0; i < 6; ++i)
        release.push_back({"data/part" + std::to_string(i) + ".pak",
                           std::string(200'000 + i * 1'000, static_cast<char>('a' + i))});
    release.push_back({GatedServer::kGated, std::string(300'000, 'h')});

    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        test::TempDir root("vxr-one-writer");
        const fs::path install = root.path() / "game";
        fs::create_directories(install);
        GatedServer server(release, signer);
        auto words = [&](bool no_wait) {
            return update_words(install, server.url("/main"), signer, no_wait);
        };

        ToolRun first(words(false));
        ASSERT_TRUE(server.holding()) << first.stderr_text();
        ToolRun second(words(GetParam().no_wait));
        const std::string busy =
            "vxr-update: " + install.string() + " is in use by another launcher or vxr-update";
        if (GetParam().no_wait) {
            // It ends while the first still holds the installation.
            EXPECT_EQ(second.exit_status(), std::optional<int>(kExitBusy)) << second.stderr_text();
            EXPECT_EQ(second.stderr_text(), busy + "\n");
        } else {
            EXPECT_TRUE(second.said(busy + "; waiting for it to finish\n")) << second.stderr_text();
        }
        server.let_go();
        EXPECT_EQ(first.exit_status(), std::optional<int>(kExitReady)) << first.stderr_text();
        if (!GetParam().no_wait) {
            EXPECT_EQ(second.exit_status(), std::optional<int>(kExitReady)) << second.stderr_text();
            // Once the first is done there is nothing left to fetch.
            EXPECT_EQ(second.stderr_text().find("Files to update"), std::string::npos)
                << second.stderr_text();
        }

        for (const auto& e : release) {
            EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
            EXPECT_EQ(server.counts()[e.key], 1) << e.key << " fetched more than once";
        }
        for (const auto& name : test::dir_listing(install))
            EXPECT_FALSE(is_partial_file_name(fs::path(name).filename().string()))
                << "left behind: " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateToolOverlap,
                         ::testing::Values(Overlap{"SecondWaits", false},
                                           Overlap{"SecondToldNotToWait", true}),
                         [](const auto& info) { return info.param.label; });

// Another local user who can read the installation (0755, as mkdir makes it) tries to hold
// its lock: by the folder itself, or by the lock file. Neither keeps the owner's vxr-update
// out, with or without --no-wait.
struct Intruder {
    std::string label;
    std::string target; // what the other user runs flock(1) on, below the installation
    bool can_hold;      // whether flock(1) gets a lock on it at all
    bool no_wait;       // how the owner's run is told to meet a held lock
};

void PrintTo(const Intruder& intruder, std::ostream* out) {
    *out << intruder.label;
}

class AnotherUser : public ::testing::TestWithParam<Intruder> {};

TEST_P(AnotherUser, CannotTakeOrBlockTheInstallationsLock) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "acting as a second user needs root";
    const char* uid_text = std::getenv("VXR_TEST_PLAYER_UID");
    const std::string other = uid_text ? uid_text : "65534";
    const Intruder& intruder = GetParam();

    const test::Signer signer;
    const std::vector<test::Entry> release{{"data/a.pak", std::string(50'000, 'a')},
                                           {GatedServer::kGated, std::string(20'000, 'h')}};
    GatedServer server(release, signer);
    server.let_go();
    test::TempDir root("vxr-other-user");
    const fs::path install = root.path() / "game";
    fs::create_directories(install);
    for (const fs::path& dir : {root.path(), install})
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    auto owner_run = [&](bool no_wait) {
        return update_words(install, server.url("/main"), signer, no_wait);
    };

    // The owner's first run makes the lock file: the owner's alone.
    {
        ToolRun first(owner_run(true));
        ASSERT_EQ(first.exit_status(), std::optional<int>(kExitReady)) << first.stderr_text();
    }
    struct stat st {};
    const bool made = ::lstat((install / platform::kInstallLockFile).c_str(), &st) == 0;
    EXPECT_TRUE(made) << "no " << platform::kInstallLockFile;
    if (made) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }

    // The other user holds what it can until the test ends its standard input.
    ToolRun holder({"/usr/bin/setpriv", "--reuid=" + other, "--regid=" + other, "--clear-groups",
                    "flock", "--nonblock", (install / intruder.target).string(), "sh", "-c",
                    "echo held >&2; read line"});
    if (intruder.can_hold) {
        ASSERT_TRUE(holder.said("held\n")) << holder.stderr_text();
    } else {
        const auto status = holder.exit_status();
        EXPECT_TRUE(status && *status != 0) << holder.stderr_text();
        EXPECT_EQ(holder.stderr_text().find("held"), std::string::npos);
    }

    ToolRun owner(owner_run(intruder.no_wait));
    EXPECT_EQ(owner.exit_status(), std::optional<int>(kExitReady)) << owner.stderr_text();
    EXPECT_EQ(owner.stderr_text().find("in use"), std::string::npos) << owner.stderr_text();
    holder.close_input();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AnotherUser,
    ::testing::Values(Intruder{"HoldsTheFolderOwnerToldNotToWait", ".", true, true},
                      Intruder{"HoldsTheFolderOwnerWaits", ".", true, false},
                      Intruder{"OpensTheLockFile", std::string(platform::kInstallLockFile), false,
                               true}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::update

#endif
