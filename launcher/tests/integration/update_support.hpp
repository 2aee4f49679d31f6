#pragma once
// Shared by the update integration tests: an in-process HTTP server on 127.0.0.1, capture
// of the standard-error narration, temporary directories and line matching.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/loopback_server.hpp"
#include "support/read_file.hpp"
#include "support/stderr_capture.hpp"
#include "update/update_worker.hpp"

namespace vxr::test {

namespace fs = std::filesystem;

using TestServer = LoopbackServer;

// One run of the update worker as a test looks at it: how it ended, the record it left and
// the lines it wrote.
struct WorkerResult {
    update::UpdateOutcome outcome;
    update::StatusSnapshot final;
    std::vector<std::string> lines;
};

inline WorkerResult run_worker(const update::UpdateConfig& config,
                               const update::WorkerOptions& options) {
    auto status = update::make_update_status();
    StderrCapture capture;
    WorkerResult out;
    out.outcome = update::run_update_worker(status, config, options);
    capture.restore();
    out.lines = capture.lines();
    out.final = status->snapshot();
    return out;
}

class TempDir {
  public:
    explicit TempDir(const std::string& tag = "vxr-test") {
        std::string pattern = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& content) {
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::vector<std::string> dir_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

// A template line where "{f}" stands for a decimal number such as 0.0 or 12.34.
inline bool line_matches(const std::string& line, const std::string& pattern) {
    std::string rx;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern.compare(i, 3, "{f}") == 0) {
            rx += "[0-9]+\\.[0-9]+";
            i += 2;
            continue;
        }
        char c = pattern[i];
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos)
            rx.push_back('\\');
        rx.push_back(c);
    }
    return std::regex_match(line, std::regex(rx));
}

inline std::vector<std::string> lines_starting(const std::vector<std::string>& lines,
                                               const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        if (l.starts_with(prefix))
            out.push_back(l);
    return out;
}

// Starts a program (`words` are its path and arguments) with its output thrown away, as a
// test that kills it needs; its process id, or -1.
inline pid_t spawn_silenced(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Runs the program once whole from `reset()` to learn how long it takes, then `kills` times
// from `reset()` again, each time killed (SIGKILL) at a random moment up to `reach` times
// that long, and hands `after_kill` the number of the kill. A first run that fails is a
// failed test, and no kill follows.
inline void kill_at_random_moments(const std::vector<std::string>& words,
                                   const std::function<void()>& reset, int kills, double reach,
                                   const std::function<void(int)>& after_kill) {
    reset();
    const auto began = std::chrono::steady_clock::now();
    int status = 0;
    const pid_t first = spawn_silenced(words);
    ASSERT_GT(first, 0) << words.front();
    ::waitpid(first, &status, 0);
    const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - began);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run without a kill failed";

    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<long> moment(0, static_cast<long>(whole.count() * reach));
    for (int k = 1; k <= kills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        reset();
        const pid_t pid = spawn_silenced(words);
        ASSERT_GT(pid, 0) << words.front();
        std::this_thread::sleep_for(std::chrono::microseconds(moment(random)));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        after_kill(k);
    }
}

} // namespace vxr::test
