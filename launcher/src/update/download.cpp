// Sections: [constants and helpers] [the landing place] [one attempt] [install] [the call]

#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <random>
#include <system_error>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "update/digest.hpp"
#include "update/manifest.hpp"

namespace vxr::update {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::log_line;

// ---- Constants and helpers ------------------------------------------------------------

// A progress report is due once more than this many bytes, or this much time, went by
// since the last one, so large files neither flood the log nor go quiet.
constexpr std::uint64_t kReportBytes = 9'999'999;
constexpr std::chrono::seconds kReportInterval{10};

// How much of a hash the narration shows: the start line, and a mismatch.
constexpr std::size_t kStartHashCharacters = 32;
constexpr std::size_t kMismatchHashCharacters = 16;

// New files get 0666 so the umask applies exactly as to any new file; executables 0755.
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kExecutableMode = 0755;

// The temporary name keeps at most this much of the destination's, so that it still fits
// where the destination fits, and gives up after this many name collisions.
constexpr std::size_t kTempStemLength = 200;
constexpr int kTempNameTries = 100;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double rate_of(double mb, double secs) {
    return secs > 0.0 ? mb / secs : 0.0;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

fs::path directory_of(const fs::path& dest) {
    return dest.has_parent_path() ? dest.parent_path() : ".";
}

void sync_directory(const fs::path& dest) {
    int fd = ::open(directory_of(dest).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// What one call works on, the same for every attempt.
struct Transfer {
    platform::HttpClient& client;
    const std::string& url;
    const fs::path& dest;
    std::string dest_text;
    const std::string& expected_hash;
    UpdateStatus& status;
    const std::string& name;
};

// ---- The landing place ----------------------------------------------------------------

// The body's landing place: a new file beside the destination, removed again unless it
// was renamed over the destination.
class TempFile {
  public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { discard(); }

    std::error_code create(const fs::path& dest) {
        static thread_local std::mt19937_64 random{std::random_device{}()};
        const fs::path dir = directory_of(dest);
        // Not ".dat", so a crash inside packed/ never leaves a file that looks like data.
        const std::string stem = dest.filename().string().substr(0, kTempStemLength);
        for (int tries = 0; tries < kTempNameTries; ++tries) {
            fs::path candidate = dir / fmt::format(".{}.{:016x}.part", stem, random());
            fd_ = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kNewFileMode);
            if (fd_ >= 0) {
                path_ = std::move(candidate);
                return {};
            }
            if (errno != EEXIST)
                return last_error();
        }
        return std::make_error_code(std::errc::file_exists);
    }

    int fd() const { return fd_; }
    const fs::path& path() const { return path_; }

    std::error_code close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? std::error_code{} : last_error();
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
    fs::path path_;
};

// Install-side failures end the call: they are logged and their text is returned.
std::string write_failure(const Transfer& t, std::error_code ec) {
    log_line(fmt::format("  FAIL: Could not write file {}: {}", t.dest_text, ec.message()));
    return fmt::format("Failed to write {}: {}", t.dest_text, ec.message());
}

Result<Unit> open_landing_place(const Transfer& t, TempFile& temp) {
    if (t.dest.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(t.dest.parent_path(), ec);
        if (ec) {
            log_line(fmt::format("  FAIL: Could not create directory {}: {}",
                                 t.dest.parent_path().string(), ec.message()));
            return fail(fmt::format("Failed to create dir: {}", ec.message()));
        }
    }
    if (auto ec = temp.create(t.dest)) {
        log_line(fmt::format("  FAIL: Could not create file {}: {}", t.dest_text, ec.message()));
        return fail(fmt::format("Failed to create {}: {}", t.dest_text, ec.message()));
    }
    return Unit{};
}

// ---- One attempt ----------------------------------------------------------------------

// A failure another attempt may cure; `final_error` is what the call returns when it was
// the last attempt.
struct Retryable {
    std::string final_error;
};
// A failure on our side of the transfer (directory, file, disk): no attempt would cure it.
struct Fatal {
    std::string error;
};
// The whole body landed in the temporary file.
struct Received {
    std::string digest;
    std::uint64_t size = 0;
};
using AttemptResult = std::variant<Retryable, Fatal, Received>;

// One attempt in flight, as the stream handlers see it.
struct Attempt {
    const Transfer& t;
    int n;
    TempFile& temp;
    Clock::time_point start = Clock::now();
    Sha256 sha;
    std::optional<std::string> fatal;
    int status = 0;
    std::optional<std::uint64_t> declared;
    std::uint64_t received = 0;
    std::uint64_t reported_bytes = 0;
    Clock::time_point reported_at = start;
};

bool on_head(Attempt& a, int code, std::optional<std::uint64_t> length) {
    a.status = code;
    log_line(fmt::format("  HTTP {} (connect took {:.1f}s)", platform::status_text(code),
                         seconds_since(a.start)));
    if (!platform::is_success(code)) {
        log_line(fmt::format("  FAIL: HTTP {} downloading {} (attempt {}/{})",
                             platform::status_text(code), a.t.name, a.n, kDownloadAttempts));
        return false;
    }
    a.declared = length;
    if (a.declared)
        log_line(fmt::format("  Content-Length: {:.2f} MB", megabytes(*a.declared)));
    if (auto opened = open_landing_place(a.t, a.temp); !opened) {
        a.fatal = opened.error();
        return false;
    }
    return true;
}

void report_progress(Attempt& a, Clock::time_point now) {
    const double mb = megabytes(a.received);
    const double rate = rate_of(mb, seconds_since(a.start));
    if (a.declared) {
        const double total = megabytes(*a.declared);
        const double pct = mb / total * 100.0;
        log_line(fmt::format("  Progress: {:.1f}/{:.1f} MB ({:.1f}%) at {:.2f} MB/s", mb, total,
                             pct, rate));
        a.t.status.set_status(fmt::format("Downloading: {} ({:.0f}%)", a.t.name, pct));
    } else {
        log_line(fmt::format("  Progress: {:.1f} MB at {:.2f} MB/s", mb, rate));
    }
    a.reported_bytes = a.received;
    a.reported_at = now;
}

bool on_data(Attempt& a, std::string_view piece) {
    if (auto ec = write_all(a.temp.fd(), piece)) {
        a.fatal = write_failure(a.t, ec);
        return false;
    }
    a.sha.update(piece);
    a.received += piece.size();
    const auto now = Clock::now();
    if (a.received - a.reported_bytes > kReportBytes || now - a.reported_at >= kReportInterval)
        report_progress(a, now);
    return true;
}

// What the stream's end means for this attempt, narrated.
AttemptResult conclude(Attempt& a, const platform::StreamOutcome& outcome) {
    if (a.fatal)
        return Fatal{std::move(*a.fatal)};
    switch (outcome.kind) {
    case platform::StreamOutcome::Kind::NoResponse:
        log_line(fmt::format("  FAIL: Network error downloading {} (attempt {}/{}): {}", a.t.name,
                             a.n, kDownloadAttempts, outcome.error));
        return Retryable{fmt::format("Network error: {}", outcome.error)};
    case platform::StreamOutcome::Kind::Stopped:
        // Only a status outside 2xx stops the transfer without a fatal error; on_head said so.
        return Retryable{fmt::format("HTTP {}", platform::status_text(a.status))};
    case platform::StreamOutcome::Kind::ReadFailed:
        log_line(fmt::format("  FAIL: Read error downloading {} after {:.1f} MB (attempt {}/{}): "
                             "{} (after {:.1f}s)",
                             a.t.name, megabytes(a.received), a.n, kDownloadAttempts, outcome.error,
                             seconds_since(a.start)));
        return Retryable{fmt::format("Read error after {} attempts", kDownloadAttempts)};
    case platform::StreamOutcome::Kind::Complete: break;
    }
    const double mb = megabytes(a.received);
    const double secs = seconds_since(a.start);
    log_line(fmt::format("  Downloaded {:.2f} MB in {:.1f}s ({:.2f} MB/s)", mb, secs,
                         rate_of(mb, secs)));
    a.t.status.set_status(fmt::format("Verifying: {} ({:.1f} MB)", a.t.name, mb));
    return Received{a.sha.finish_hex(), a.received};
}

// Attempt `n`: one GET, its body streamed into `temp` and hashed on the way.
AttemptResult attempt_download(const Transfer& t, int n, TempFile& temp) {
    Attempt a{t, n, temp};
    platform::StreamHandler handler;
    handler.on_head = [&a](int code, std::optional<std::uint64_t> length) {
        return on_head(a, code, length);
    };
    handler.on_data = [&a](std::string_view piece) { return on_data(a, piece); };

    platform::HttpRequest request;
    request.url = t.url;
    const platform::StreamOutcome outcome = t.client.stream(request, handler);
    return conclude(a, outcome);
}

Retryable hash_mismatch(const Transfer& t, int n, const std::string& got) {
    log_line(fmt::format("  FAIL: Hash mismatch for {} (attempt {}/{}): expected {}.. got {}..",
                         t.name, n, kDownloadAttempts,
                         platform::first_characters(t.expected_hash, kMismatchHashCharacters),
                         platform::first_characters(got, kMismatchHashCharacters)));
    return Retryable{fmt::format("Hash mismatch after {} attempts", kDownloadAttempts)};
}

// ---- Install --------------------------------------------------------------------------

// Makes the verified file the destination: on disk first, executable when its name says
// so, then renamed over the destination, and the rename itself made durable.
Result<Unit> install(const Transfer& t, TempFile& temp, std::uint64_t size) {
    if (::fsync(temp.fd()) != 0)
        return fail(write_failure(t, last_error()));
    if (is_executable_name(t.dest.filename().string())) {
        if (::fchmod(temp.fd(), kExecutableMode) == 0)
            log_line(fmt::format("  chmod +x {}", t.dest_text));
        else
            log_line(fmt::format("  WARN: Could not chmod +x {}: {}", t.dest_text,
                                 last_error().message()));
    }
    if (auto ec = temp.close())
        return fail(write_failure(t, ec));
    if (::rename(temp.path().c_str(), t.dest.c_str()) != 0)
        return fail(write_failure(t, last_error()));
    temp.keep();
    sync_directory(t.dest);
    log_line(fmt::format("  OK: {} ({:.2f} MB, hash verified)", t.name, megabytes(size)));
    return Unit{};
}

void pause_before_retry(const Transfer& t, int n, const DownloadOptions& options) {
    log_line(fmt::format("  Retry {}/{} for {}", n, kDownloadAttempts, t.name));
    t.status.set_status(fmt::format("Retrying: {} (attempt {}/{})", t.name, n, kDownloadAttempts));
    std::this_thread::sleep_for(options.retry_pause);
}

} // namespace

// ---- The call -------------------------------------------------------------------------

Result<Unit> download_file(platform::HttpClient& client, const std::string& url,
                           const fs::path& dest, const std::string& expected_hash,
                           UpdateStatus& update_status, const std::string& name,
                           const DownloadOptions& options) {
    const Transfer t{client, url, dest, dest.string(), expected_hash, update_status, name};
    log_line(fmt::format("Download START: {} -> {}", name, t.dest_text));
    log_line(fmt::format("  Expected hash: {}",
                         platform::first_characters(expected_hash, kStartHashCharacters)));

    for (int n = 1;; ++n) {
        if (n > 1)
            pause_before_retry(t, n, options);
        TempFile temp;
        AttemptResult result = attempt_download(t, n, temp);
        if (const auto* received = std::get_if<Received>(&result)) {
            if (received->digest == expected_hash)
                return install(t, temp, received->size);
            result = hash_mismatch(t, n, received->digest);
        }
        if (auto* fatal = std::get_if<Fatal>(&result))
            return fail(std::move(fatal->error));
        if (n == kDownloadAttempts)
            return fail(std::move(std::get<Retryable>(result).final_error));
    }
}

} // namespace vxr::update
