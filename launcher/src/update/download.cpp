#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <random>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "update/digest.hpp"
#include "update/manifest.hpp"

namespace vxr::update {

namespace {

using Clock = std::chrono::steady_clock;
using platform::log_line;

constexpr double kMiB = 1048576.0;
constexpr std::uint64_t kReportBytes = 9'999'999;
constexpr std::chrono::seconds kReportInterval{10};

double mb_of(std::uint64_t bytes) {
    return static_cast<double>(bytes) / kMiB;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double rate_of(double mb, double secs) {
    return secs > 0.0 ? mb / secs : 0.0;
}

std::string errno_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

bool write_all(int fd, std::string_view bytes, int& err) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The body's landing place: a new file beside the destination, removed again unless it
// was renamed over the destination.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    // Created with mode 0666 so the umask applies exactly as to any new file.
    bool create(const std::filesystem::path& dest, int& err) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : ".";
        // Not ".dat", so a crash inside packed/ never leaves a file that looks like data.
        // The name is cut so that the temporary one still fits where the destination fits.
        const std::string stem = dest.filename().string().substr(0, 200);
        for (int tries = 0; tries < 100; ++tries) {
            std::filesystem::path candidate = dir / fmt::format(".{}.{:016x}.part", stem, random());
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = std::move(candidate);
                return true;
            }
            if (errno != EEXIST) {
                err = errno;
                return false;
            }
        }
        err = EEXIST;
        return false;
    }

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    bool close(int& err) {
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) {
            err = errno;
            return false;
        }
        return true;
    }

    void keep() { path_.clear(); }

    void discard() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        if (!path_.empty())
            ::unlink(path_.c_str());
        path_.clear();
    }

  private:
    int fd_ = -1;
    std::filesystem::path path_;
};

void sync_directory(const std::filesystem::path& dest) {
    std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : ".";
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::string encode_url_path(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

Result<Unit> download_file(platform::HttpClient& client, const std::string& url,
                           const std::filesystem::path& dest, const std::string& expected_hash,
                           UpdateStatus& update_status, const std::string& name,
                           const DownloadOptions& options) {
    const int max = kDownloadAttempts;
    const std::string dest_text = dest.string();
    log_line(fmt::format("Download START: {} -> {}", name, dest_text));
    log_line(fmt::format("  Expected hash: {}", platform::first_characters(expected_hash, 32)));

    for (int n = 1; n <= max; ++n) {
        if (n > 1) {
            log_line(fmt::format("  Retry {}/{} for {}", n, max, name));
            update_status.set_status(fmt::format("Retrying: {} (attempt {}/{})", name, n, max));
            std::this_thread::sleep_for(options.retry_pause);
        }

        const auto start = Clock::now();
        TempFile temp;
        Sha256 sha;
        std::optional<std::string> fatal; // install-side failure: ends the call, no retry
        int status = 0;
        std::optional<std::uint64_t> declared;
        std::uint64_t received = 0;
        std::uint64_t reported_bytes = 0;
        auto reported_at = start;

        platform::StreamHandler handler;
        handler.on_head = [&](int code, std::optional<std::uint64_t> length) {
            status = code;
            log_line(fmt::format("  HTTP {} (connect took {:.1f}s)", platform::status_text(code),
                                 seconds_since(start)));
            if (!platform::is_success(code)) {
                log_line(fmt::format("  FAIL: HTTP {} downloading {} (attempt {}/{})",
                                     platform::status_text(code), name, n, max));
                return false;
            }
            declared = length;
            if (declared)
                log_line(fmt::format("  Content-Length: {:.2f} MB", mb_of(*declared)));
            if (dest.has_parent_path()) {
                std::error_code ec;
                std::filesystem::create_directories(dest.parent_path(), ec);
                if (ec) {
                    log_line(fmt::format("  FAIL: Could not create directory {}: {}",
                                         dest.parent_path().string(), ec.message()));
                    fatal = fmt::format("Failed to create dir: {}", ec.message());
                    return false;
                }
            }
            int err = 0;
            if (!temp.create(dest, err)) {
                log_line(fmt::format("  FAIL: Could not create file {}: {}", dest_text,
                                     errno_text(err)));
                fatal = fmt::format("Failed to create {}: {}", dest_text, errno_text(err));
                return false;
            }
            return true;
        };
        handler.on_data = [&](std::string_view piece) {
            int err = 0;
            if (!write_all(temp.fd(), piece, err)) {
                log_line(
                    fmt::format("  FAIL: Could not write file {}: {}", dest_text, errno_text(err)));
                fatal = fmt::format("Failed to write {}: {}", dest_text, errno_text(err));
                return false;
            }
            sha.update(piece);
            received += piece.size();
            const auto now = Clock::now();
            if (received - reported_bytes > kReportBytes || now - reported_at >= kReportInterval) {
                const double mb = mb_of(received);
                const double rate = rate_of(mb, seconds_since(start));
                if (declared) {
                    const double total = mb_of(*declared);
                    const double pct = mb / total * 100.0;
                    log_line(fmt::format("  Progress: {:.1f}/{:.1f} MB ({:.1f}%) at {:.2f} MB/s",
                                         mb, total, pct, rate));
                    update_status.set_status(fmt::format("Downloading: {} ({:.0f}%)", name, pct));
                } else {
                    log_line(fmt::format("  Progress: {:.1f} MB at {:.2f} MB/s", mb, rate));
                }
                reported_bytes = received;
                reported_at = now;
            }
            return true;
        };

        platform::HttpRequest request;
        request.url = url;
        const platform::StreamOutcome outcome = client.stream(request, handler);

        if (fatal)
            return fail(*fatal);

        switch (outcome.kind) {
        case platform::StreamOutcome::Kind::NoResponse:
            log_line(fmt::format("  FAIL: Network error downloading {} (attempt {}/{}): {}", name,
                                 n, max, outcome.error));
            if (n == max)
                return fail(fmt::format("Network error: {}", outcome.error));
            continue;
        case platform::StreamOutcome::Kind::Stopped:
            // Only a status outside 2xx stops the transfer without a fatal error.
            if (n == max)
                return fail(fmt::format("HTTP {}", platform::status_text(status)));
            continue;
        case platform::StreamOutcome::Kind::ReadFailed:
            log_line(
                fmt::format("  FAIL: Read error downloading {} after {:.1f} MB (attempt {}/{}): "
                            "{} (after {:.1f}s)",
                            name, mb_of(received), n, max, outcome.error, seconds_since(start)));
            if (n == max)
                return fail(fmt::format("Read error after {} attempts", max));
            continue;
        case platform::StreamOutcome::Kind::Complete: break;
        }

        const double mb = mb_of(received);
        const double secs = seconds_since(start);
        log_line(fmt::format("  Downloaded {:.2f} MB in {:.1f}s ({:.2f} MB/s)", mb, secs,
                             rate_of(mb, secs)));
        update_status.set_status(fmt::format("Verifying: {} ({:.1f} MB)", name, mb));

        const std::string got = sha.finish_hex();
        if (got != expected_hash) {
            log_line(
                fmt::format("  FAIL: Hash mismatch for {} (attempt {}/{}): expected {}.. got {}..",
                            name, n, max, platform::first_characters(expected_hash, 16),
                            platform::first_characters(got, 16)));
            if (n == max)
                return fail(fmt::format("Hash mismatch after {} attempts", max));
            continue;
        }

        // Install. Nothing from here on is retried.
        const auto write_failure = [&](int err) {
            log_line(
                fmt::format("  FAIL: Could not write file {}: {}", dest_text, errno_text(err)));
            return fail(fmt::format("Failed to write {}: {}", dest_text, errno_text(err)));
        };
        if (::fsync(temp.fd()) != 0)
            return write_failure(errno);
        if (is_executable_name(dest.filename().string())) {
            if (::fchmod(temp.fd(), 0755) == 0)
                log_line(fmt::format("  chmod +x {}", dest_text));
            else
                log_line(
                    fmt::format("  WARN: Could not chmod +x {}: {}", dest_text, errno_text(errno)));
        }
        int err = 0;
        if (!temp.close(err))
            return write_failure(err);
        if (::rename(temp.path().c_str(), dest.c_str()) != 0)
            return write_failure(errno);
        temp.keep();
        sync_directory(dest);
        log_line(fmt::format("  OK: {} ({:.2f} MB, hash verified)", name, mb));
        return Unit{};
    }
    return fail(fmt::format("Read error after {} attempts", max)); // not reached
}

} // namespace vxr::update
