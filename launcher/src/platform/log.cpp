#include "platform/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/durable_file.hpp"
#include "platform/os_error.hpp"
#include "platform/utf8.hpp"

namespace vxr::platform {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kLogFileMode = 0600;

// The open log file, or -1. Set at process start before any worker runs; atomic so a test
// that closes it never races a line being written.
std::atomic<int> g_log_fd{-1};

void write_all(int fd, const char* p, size_t left) {
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

bool is_absolute(const char* value) {
    return value != nullptr && value[0] == '/';
}

constexpr std::string_view kRedacted = "[redacted]";

// The text between the quotation marks of a JSON string holding `value`: quotation mark,
// backslash and control characters escaped, everything else as it is (as the JSON writers
// of our peers and of the launcher itself write it).
std::string json_escaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20)
                out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
            else
                out += c;
        }
    }
    return out;
}

// Replaces every occurrence of `secret` in `text`, scanning on past each replacement.
void replace_all(std::string& text, std::string_view secret) {
    if (secret.empty())
        return;
    std::string out;
    std::size_t from = 0;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, from)) {
        out.append(text, from, at - from);
        out += kRedacted;
        from = at + secret.size();
    }
    if (from == 0)
        return;
    out.append(text, from);
    text = std::move(out);
}

} // namespace

std::string redact(std::string_view text, std::initializer_list<std::string_view> secrets) {
    std::string out(text);
    for (std::string_view secret : secrets) {
        replace_all(out, secret);
        replace_all(out, json_escaped(secret));
    }
    return out;
}

void log_line(std::string_view line) {
    // Lines carry keys, names and server bodies: escaped, none of them can end the line
    // early, forge the next one or send the terminal a sequence.
    std::string buffer = escape_controls(line);
    buffer.push_back('\n');
    // One line at a time through both: lines from several threads reach standard error and
    // the file in the same order.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    write_all(STDERR_FILENO, buffer.data(), buffer.size());
    if (int fd = g_log_fd.load(); fd >= 0)
        write_all(fd, buffer.data(), buffer.size());
}

std::optional<fs::path> log_file_path(const char* xdg_state_home, const char* home) {
    if (is_absolute(xdg_state_home))
        return fs::path(xdg_state_home) / "vexara" / "launcher.log";
    if (is_absolute(home))
        return fs::path(home) / ".local" / "state" / "vexara" / "launcher.log";
    return std::nullopt;
}

Result<Unit> rotate_log_file(const fs::path& path) {
    fs::path previous = path;
    previous += ".1";
    if (::rename(path.c_str(), previous.c_str()) != 0 && errno != ENOENT)
        return fail(fmt::format("could not keep {} as {}: {}", path.string(), previous.string(),
                                os_error(errno)));
    return Unit{};
}

Result<Unit> open_log_file(const fs::path& path) {
    TRY(create_private_dirs(path.parent_path()));
    TRY(rotate_log_file(path));
    // Rotation moved the old file away, so this creates a new one with the private mode. No
    // symbolic link is followed, and children started later do not inherit the file.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW,
                    kLogFileMode);
    if (fd < 0)
        return fail(fmt::format("could not open {}: {}", path.string(), os_error(errno)));
    close_log_file();
    g_log_fd.store(fd);
    return Unit{};
}

void close_log_file() {
    if (int fd = g_log_fd.exchange(-1); fd >= 0)
        ::close(fd);
}

void start_log_file() {
    auto path = log_file_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (!path) {
        log_line("[LAUNCHER] No log file (neither XDG_STATE_HOME nor HOME is an absolute "
                 "folder); logging to standard error only");
        return;
    }
    if (auto opened = open_log_file(*path); !opened)
        log_line("[LAUNCHER] No log file (" + opened.error() + "); logging to standard error only");
}

} // namespace vxr::platform
