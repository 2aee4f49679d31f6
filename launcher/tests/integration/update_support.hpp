#pragma once
// Shared by the update integration tests: an in-process HTTP server on 127.0.0.1, capture
// of the standard-error narration, temporary directories and line matching.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vxr::test {

namespace fs = std::filesystem;

// A server on a free loopback port; routes are added before start().
class TestServer {
public:
    httplib::Server http;

    void start() {
        port_ = http.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("could not bind a loopback port");
        thread_ = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TestServer() {
        if (thread_.joinable()) {
            http.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

private:
    int port_ = 0;
    std::thread thread_;
};

// Points file descriptor 2 at a file for its lifetime; lines() reads what was written.
class StderrCapture {
public:
    StderrCapture() {
        char name[] = "/tmp/vxr-stderr-XXXXXX";
        fd_ = ::mkstemp(name);
        path_ = name;
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(fd_, STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    void restore() {
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
            saved_ = -1;
        }
    }
    std::vector<std::string> lines() const {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    std::string text() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string path_;
};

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

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

} // namespace vxr::test
