// Sections: [constants and helpers] [the landing place] [one attempt] [install] [the call]

#include "update/download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/utf8.hpp"
#include "update/body_pipeline.hpp"
#include "update/digest.hpp"
#include "update/manifest.hpp"
#include "update/server_backoff.hpp"

namespace vxr::update {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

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

// A partial file's name keeps at most this much of the destination's, so that with the
// digest and the suffix it still fits the 255 bytes a file name may have.
constexpr std::size_t kPartialStemLength = 170;
constexpr std::string_view kPartialSuffix = ".part";
constexpr std::string_view kValidatorSuffix = ".validator";
// A validator (an ETag or a date) longer than this is not one a server meant.
constexpr std::size_t kMaxValidatorBytes = 512;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double rate_of(double mb, double secs) {
    return secs > 0.0 ? mb / secs : 0.0;
}

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Partial files and validators are opened without following a link and without waiting
// (a FIFO planted at the name would hold the update for ever), and used only when they
// turn out to be a plain file of their own: a hard link would have the next resume write
// into a file elsewhere, and leave the installed file sharing it.
constexpr int kOpenOurs = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_our_own_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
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

// What one call works on, the same for every attempt.
struct Transfer {
    platform::HttpClient& client;
    const std::string& url;
    const DownloadTarget& target;
    fs::path dest;
    std::string dest_text;
    const Narrator& narrator;
    const std::string& name;
    platform::DurableBatch* durable;
};

// ---- The landing place ----------------------------------------------------------------

// The body's landing place: the partial file beside the destination, reached without
// following links, and the validator the server gave for what it holds. It outlives an
// attempt that broke off so that the next one can ask for the rest.
class Landing {
  public:
    Landing(const fs::path& root, const fs::path& relative, std::string_view hash)
        : root_(root), relative_(relative),
          part_(partial_file_name(relative.filename().string(), hash)),
          validator_name_(part_ + std::string(kValidatorSuffix)) {}
    Landing(const Landing&) = delete;
    Landing& operator=(const Landing&) = delete;

    // Before a request: what an earlier attempt or run left, if its folder is already there.
    void look_for_earlier() {
        if (!dir_.valid()) {
            platform::Beneath at;
            if (platform::open_parent_beneath(root_, relative_, platform::MissingDirs::Fail, at))
                return;
            dir_ = std::move(at.dir);
            leaf_ = std::move(at.leaf);
        }
        if (!file_.valid()) {
            const int fd = ::openat(dir_.get(), part_.c_str(), O_RDWR | kOpenOurs);
            if (fd < 0)
                return;
            file_ = platform::Fd(fd);
        }
        struct stat st {};
        if (!is_our_own_file(file_.get()) || ::fstat(file_.get(), &st) != 0) {
            discard(); // not a file we wrote: only our name for it goes
            return;
        }
        have_ = static_cast<std::uint64_t>(st.st_size);
        validator_ = read_validator();
    }

    // Once a response is to be written: the folders, then the partial file.
    std::error_code prepare_dir() {
        if (dir_.valid())
            return {};
        platform::Beneath at;
        if (auto ec =
                platform::open_parent_beneath(root_, relative_, platform::MissingDirs::Create, at))
            return ec;
        dir_ = std::move(at.dir);
        leaf_ = std::move(at.leaf);
        return {};
    }

    // Without a part to continue, whatever sits under the partial file's name is in the
    // way: the name is ours, so a link, a FIFO or an empty folder there goes (never
    // followed). A folder that holds something stays: what is inside is not ours.
    std::error_code clear_the_way() {
        if (file_.valid())
            return {};
        struct stat st {};
        if (::fstatat(dir_.get(), part_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? std::error_code{} : last_error();
        const int how = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
        if (::unlinkat(dir_.get(), part_.c_str(), how) != 0 && errno != ENOENT)
            return last_error();
        return {};
    }

    // A new partial file, made here and now, so no one else holds it.
    std::error_code prepare_file() {
        if (file_.valid())
            return {};
        const int fd = ::openat(dir_.get(), part_.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenOurs,
                                kNewFileMode);
        if (fd < 0)
            return last_error();
        file_ = platform::Fd(fd);
        have_ = 0;
        return {};
    }

    // Forgets what the file held: the body starts over.
    std::error_code start_over() {
        have_ = 0;
        forget_validator();
        if (file_.valid() &&
            (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) < 0))
            return last_error();
        return {};
    }

    // Continues after the `have()` bytes already there, whose hash seeds `sha`.
    std::error_code resume_into(Sha256& sha) {
        if (::lseek(file_.get(), 0, SEEK_SET) < 0)
            return last_error();
        std::vector<char> block(platform::kReceiveBufferBytes);
        std::uint64_t left = have_;
        while (left > 0) {
            const ssize_t got =
                ::read(file_.get(), block.data(), std::min<std::uint64_t>(left, block.size()));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return got < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            sha.update(block.data(), static_cast<std::size_t>(got));
            left -= static_cast<std::uint64_t>(got);
        }
        return ::lseek(file_.get(), 0, SEEK_END) < 0 ? last_error() : std::error_code{};
    }

    void remember_validator(const std::optional<std::string>& validator) {
        validator_ = validator.value_or("");
        if (validator_.empty()) {
            forget_validator();
            return;
        }
        ::unlinkat(dir_.get(), validator_name_.c_str(), 0);
        const int fd = ::openat(dir_.get(), validator_name_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
        if (fd < 0)
            return;
        platform::Fd file(fd);
        if (write_all(file.get(), validator_))
            forget_validator(); // a partial file without its validator starts over
    }

    // Whether the next attempt may ask for the rest only.
    bool resumable(std::uint64_t size) const {
        return file_.valid() && have_ > 0 && have_ < size && !validator_.empty();
    }

    // Drops the partial file unless a later attempt can resume it.
    void settle(std::uint64_t size, std::uint64_t written) {
        have_ = written;
        if (!resumable(size))
            discard();
    }

    void discard() {
        if (dir_.valid()) {
            ::unlinkat(dir_.get(), part_.c_str(), 0);
            forget_validator();
        }
        file_ = platform::Fd();
        have_ = 0;
        validator_.clear();
    }

    // The verified file takes the destination's place; a link there is replaced, not
    // followed, since rename works on names. `identity` is what the file is known by once
    // in place (left empty, matching nothing, when it cannot be read).
    std::error_code install(platform::FileIdentity& identity) {
        if (::close(file_.release()) != 0)
            return last_error();
        if (::renameat(dir_.get(), part_.c_str(), dir_.get(), leaf_.c_str()) != 0)
            return last_error();
        forget_validator();
        // Taken after the rename, which changes the file's change time.
        struct stat st {};
        if (::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            identity = platform::identity_of(st);
        return {};
    }

    int dir_fd() const { return dir_.get(); }
    const std::string& part_name() const { return part_; }

    int fd() const { return file_.get(); }
    std::uint64_t have() const { return have_; }
    const std::string& validator() const { return validator_; }

  private:
    std::string read_validator() const {
        const int fd = ::openat(dir_.get(), validator_name_.c_str(), O_RDONLY | kOpenOurs);
        if (fd < 0)
            return {};
        platform::Fd file(fd);
        if (!is_our_own_file(file.get()))
            return {};
        std::string text(kMaxValidatorBytes + 1, '\0');
        const ssize_t got = ::read(file.get(), text.data(), text.size());
        if (got <= 0 || static_cast<std::size_t>(got) > kMaxValidatorBytes)
            return {};
        text.resize(static_cast<std::size_t>(got));
        return text;
    }

    void forget_validator() {
        if (dir_.valid())
            ::unlinkat(dir_.get(), validator_name_.c_str(), 0);
        validator_.clear();
    }

    fs::path root_;
    fs::path relative_;
    std::string part_;
    std::string validator_name_;
    platform::Fd dir_;
    std::string leaf_;
    platform::Fd file_;
    std::uint64_t have_ = 0;
    std::string validator_;
};

// Install-side failures end the call: they are logged and their text is returned.
std::string write_failure(const Transfer& t, std::error_code ec) {
    say(t.narrator, fmt::format("  FAIL: Could not write file {}: {}", t.dest_text, ec.message()));
    return fmt::format("Failed to write {}: {}", t.dest_text, ec.message());
}

Result<Unit> open_landing_place(const Transfer& t, Landing& landing) {
    if (auto ec = landing.prepare_dir()) {
        say(t.narrator, fmt::format("  FAIL: Could not create directory {}: {}",
                                    t.dest.parent_path().string(), ec.message()));
        return fail(fmt::format("Failed to create dir: {}", ec.message()));
    }
    if (auto ec = landing.clear_the_way()) {
        // Named as the partial file, which is what cannot be made.
        const std::string part = (t.dest.parent_path() / landing.part_name()).string();
        say(t.narrator, fmt::format("  FAIL: Could not create file {}: {}", part, ec.message()));
        return fail(fmt::format("Failed to create {}: {}", part, ec.message()));
    }
    if (auto ec = landing.prepare_file()) {
        say(t.narrator,
            fmt::format("  FAIL: Could not create file {}: {}", t.dest_text, ec.message()));
        return fail(fmt::format("Failed to create {}: {}", t.dest_text, ec.message()));
    }
    return Unit{};
}

// ---- One attempt ----------------------------------------------------------------------

// A failure another attempt may cure; `final_error` is what the call returns when it was
// the last attempt.
struct Retryable {
    std::string final_error;
    // The server shed load and is still waited for: not a failure of the file.
    bool shed = false;
};
// A failure on our side of the transfer (directory, file, disk): no attempt would cure it.
struct Fatal {
    std::string error;
};
// The whole body landed in the partial file.
struct Received {
    std::string digest;
};
using AttemptResult = std::variant<Retryable, Fatal, Received>;

// One attempt in flight, as the stream handlers see it.
struct Attempt {
    const Transfer& t;
    int n;
    Landing& landing;
    bool asked_range = false;
    Clock::time_point start = Clock::now();
    Sha256 sha;
    // Hashes and writes the body beside the transfer; declared after `sha`, which it feeds.
    std::optional<BodyPipeline> body;
    std::optional<std::string> fatal;
    std::optional<std::string> size_mismatch; // what the server got wrong about the size
    int status = 0;
    bool shed = false;                                    // the server shed load
    std::optional<std::chrono::milliseconds> retry_after; // the wait it asked for
    std::optional<std::uint64_t> declared;
    std::uint64_t offset = 0; // bytes kept from before this attempt
    std::uint64_t received = 0;
    std::uint64_t reported_bytes = 0;
    Clock::time_point reported_at = start;

    std::uint64_t total() const { return offset + received; }
};

// The validator that lets a later request ask for the rest of this very content: a strong
// ETag, else the modification date.
std::optional<std::string> validator_of(const std::vector<platform::Header>& headers) {
    auto etag = platform::find_header(headers, "ETag");
    if (etag && !etag->empty() && !etag->starts_with("W/") && etag->size() <= kMaxValidatorBytes)
        return etag;
    auto modified = platform::find_header(headers, "Last-Modified");
    if (modified && !modified->empty() && modified->size() <= kMaxValidatorBytes)
        return modified;
    return std::nullopt;
}

// "bytes {first}-{last}/{size}" naming exactly the rest of the file after `offset`.
bool range_is_the_rest(const std::optional<std::string>& content_range, std::uint64_t offset,
                       std::uint64_t size) {
    return content_range &&
           (*content_range == fmt::format("bytes {}-{}/{}", offset, size - 1, size) ||
            *content_range == fmt::format("bytes {}-{}/*", offset, size - 1));
}

bool refuse_size(Attempt& a, std::string why) {
    a.size_mismatch = std::move(why);
    return false;
}

// Where the body's first byte goes: after what the partial file holds when the server sent
// only the rest, at the start otherwise.
bool place_body(Attempt& a, int code, const std::vector<platform::Header>& headers) {
    const std::uint64_t size = a.t.target.size;
    if (code == 206) {
        if (!a.asked_range || !range_is_the_rest(platform::find_header(headers, "Content-Range"),
                                                 a.landing.have(), size)) {
            (void)a.landing.start_over();
            return refuse_size(a, "the server sent another part of the file");
        }
        if (auto ec = a.landing.resume_into(a.sha)) {
            a.fatal = write_failure(a.t, ec);
            return false;
        }
        a.offset = a.landing.have();
        say(a.t.narrator, fmt::format("  Resuming {} at {:.2f} MB", a.t.name, megabytes(a.offset)));
    } else if (auto ec = a.landing.start_over()) {
        a.fatal = write_failure(a.t, ec);
        return false;
    }
    if (a.declared && a.offset + *a.declared != size)
        return refuse_size(a, fmt::format("the server declared {} bytes", a.offset + *a.declared));
    a.landing.remember_validator(validator_of(headers));
    a.body.emplace(a.landing.fd(), a.sha, a.t.target.size - a.offset);
    return true;
}

bool on_head(Attempt& a, int code, std::optional<std::uint64_t> length,
             const std::vector<platform::Header>& headers) {
    a.status = code;
    say(a.t.narrator, fmt::format("  HTTP {} (connect took {:.1f}s)", platform::status_text(code),
                                  seconds_since(a.start)));
    if (!platform::is_success(code)) {
        say(a.t.narrator,
            fmt::format("  FAIL: HTTP {} downloading {} (attempt {}/{})",
                        platform::status_text(code), a.t.name, a.n, kDownloadAttempts));
        if (is_shedding(code)) {
            a.shed = true;
            if (auto asked = platform::find_header(headers, "Retry-After"))
                a.retry_after = retry_after_wait(*asked, std::chrono::system_clock::now());
        } else if (a.asked_range) {
            // A range the server will not serve is not asked for again; a server that only
            // asks to wait has said nothing about ranges.
            a.landing.discard();
        }
        return false;
    }
    a.declared = length;
    if (a.declared)
        say(a.t.narrator, fmt::format("  Content-Length: {:.2f} MB", megabytes(*a.declared)));
    if (auto opened = open_landing_place(a.t, a.landing); !opened) {
        a.fatal = opened.error();
        return false;
    }
    return place_body(a, code, headers);
}

void report_progress(Attempt& a, Clock::time_point now) {
    const double mb = megabytes(a.received);
    const double rate = rate_of(mb, seconds_since(a.start));
    if (a.declared) {
        const double total = megabytes(*a.declared);
        const double pct = mb / total * 100.0;
        say(a.t.narrator, fmt::format("  Progress: {:.1f}/{:.1f} MB ({:.1f}%) at {:.2f} MB/s", mb,
                                      total, pct, rate));
        show(a.t.narrator, fmt::format("Downloading: {} ({:.0f}%)", a.t.name, pct));
    } else {
        say(a.t.narrator, fmt::format("  Progress: {:.1f} MB at {:.2f} MB/s", mb, rate));
    }
    a.reported_bytes = a.received;
    a.reported_at = now;
}

bool on_data(Attempt& a, std::string_view piece) {
    // Not one byte beyond the manifest's size reaches the disk.
    if (piece.size() > a.t.target.size - a.total())
        return refuse_size(a, "the server sent more");
    if (auto ec = a.body->push(piece)) {
        a.fatal = write_failure(a.t, ec);
        return false;
    }
    a.received += piece.size();
    const auto now = Clock::now();
    if (a.received - a.reported_bytes > kReportBytes || now - a.reported_at >= kReportInterval)
        report_progress(a, now);
    return true;
}

Retryable size_mismatch(const Attempt& a, const std::string& why) {
    say(a.t.narrator,
        fmt::format("  FAIL: Size mismatch for {} (attempt {}/{}): expected {} bytes, {}", a.t.name,
                    a.n, kDownloadAttempts, a.t.target.size, why));
    return Retryable{fmt::format("Size mismatch: expected {} bytes", a.t.target.size)};
}

// What the stream's end means for this attempt, narrated.
AttemptResult conclude(Attempt& a, const platform::StreamOutcome& outcome) {
    // Everything that arrived is hashed and in the partial file before anything is judged.
    if (a.body) {
        if (auto ec = a.body->finish(); ec && !a.fatal)
            a.fatal = write_failure(a.t, ec);
    }
    if (a.fatal)
        return Fatal{std::move(*a.fatal)};
    if (a.size_mismatch) {
        a.landing.discard();
        return size_mismatch(a, *a.size_mismatch);
    }
    switch (outcome.kind) {
    case platform::StreamOutcome::Kind::NoResponse:
        say(a.t.narrator, fmt::format("  FAIL: Network error downloading {} (attempt {}/{}): {}",
                                      a.t.name, a.n, kDownloadAttempts, outcome.error));
        return Retryable{fmt::format("Network error: {}", outcome.error)};
    case platform::StreamOutcome::Kind::Stopped:
        // Only a status outside 2xx stops the transfer without a fatal error; on_head said so.
        return Retryable{fmt::format("HTTP {}", platform::status_text(a.status)), a.shed};
    case platform::StreamOutcome::Kind::ReadFailed:
        say(a.t.narrator,
            fmt::format("  FAIL: Read error downloading {} after {:.1f} MB (attempt {}/{}): "
                        "{} (after {:.1f}s)",
                        a.t.name, megabytes(a.received), a.n, kDownloadAttempts, outcome.error,
                        seconds_since(a.start)));
        // What arrived stays for the next attempt to continue from.
        a.landing.settle(a.t.target.size, a.total());
        return Retryable{fmt::format("Read error after {} attempts", kDownloadAttempts)};
    case platform::StreamOutcome::Kind::Complete: break;
    }
    const double mb = megabytes(a.received);
    const double secs = seconds_since(a.start);
    say(a.t.narrator, fmt::format("  Downloaded {:.2f} MB in {:.1f}s ({:.2f} MB/s)", mb, secs,
                                  rate_of(mb, secs)));
    if (a.total() != a.t.target.size) {
        a.landing.discard();
        return size_mismatch(a, fmt::format("got {}", a.total()));
    }
    show(a.t.narrator, fmt::format("Verifying: {} ({:.1f} MB)", a.t.name, megabytes(a.total())));
    return Received{a.sha.finish_hex()};
}

// Attempt `n`: one GET, its body streamed into the partial file and hashed on the way; only
// the rest is asked for when an earlier attempt left a resumable part.
AttemptResult attempt_download(const Transfer& t, int n, Landing& landing, ServerBackoff& backoff,
                               const std::string& server) {
    Attempt a{t, n, landing};
    platform::HttpRequest request;
    request.url = t.url;
    if (landing.resumable(t.target.size)) {
        a.asked_range = true;
        request.headers.emplace_back("Range", fmt::format("bytes={}-", landing.have()));
        request.headers.emplace_back("If-Range", landing.validator());
    }
    platform::StreamHandler handler;
    handler.on_head = [&a](int code, std::optional<std::uint64_t> length,
                           const std::vector<platform::Header>& headers) {
        return on_head(a, code, length, headers);
    };
    handler.on_data = [&a](std::string_view piece) { return on_data(a, piece); };

    ServerBackoff::Pass pass = backoff.enter(server);
    const platform::StreamOutcome outcome = t.client.stream(request, handler);
    AttemptResult result = conclude(a, outcome);
    if (a.shed) {
        // Past the server's patience, a shed answer is a failure like any other.
        std::get<Retryable>(result).shed = pass.shed(a.retry_after);
    } else if (a.status != 0) {
        pass.served();
    }
    return result;
}

Retryable hash_mismatch(const Transfer& t, int n, const std::string& got) {
    say(t.narrator,
        fmt::format("  FAIL: Hash mismatch for {} (attempt {}/{}): expected {}.. got {}..", t.name,
                    n, kDownloadAttempts,
                    platform::first_characters(t.target.hash, kMismatchHashCharacters),
                    platform::first_characters(got, kMismatchHashCharacters)));
    return Retryable{fmt::format("Hash mismatch after {} attempts", kDownloadAttempts)};
}

// A partial file already whole (the run before ended between its last byte and the rename)
// needs no request at all when it hashes right.
std::optional<Received> already_whole(const Transfer& t, Landing& landing) {
    if (landing.have() != t.target.size || t.target.size == 0 || landing.fd() < 0)
        return std::nullopt;
    if (::lseek(landing.fd(), 0, SEEK_SET) < 0)
        return std::nullopt;
    auto digest = fd_digest_hex(landing.fd());
    if (!digest || *digest != t.target.hash) {
        landing.discard();
        return std::nullopt;
    }
    return Received{std::move(*digest)};
}

// ---- Install --------------------------------------------------------------------------

// Makes the verified file the destination: executable when its name says so, then renamed
// over the destination. Alone, the file reaches the disk before the rename and the rename
// with its folder. In a batch, both wait for the batch's one flush: the renamed file may
// then be lost or torn by a power cut until that flush, which is safe because nothing
// records it as installed before then, and every start hashes the installed files again
// and fetches whatever does not match.
Result<InstalledFile> install(const Transfer& t, Landing& landing, std::string digest) {
    const bool alone = t.durable == nullptr;
    if (alone && ::fsync(landing.fd()) != 0)
        return fail(write_failure(t, last_error()));
    if (is_executable_name(t.dest.filename().string())) {
        if (::fchmod(landing.fd(), kExecutableMode) == 0)
            say(t.narrator, fmt::format("  chmod +x {}", t.dest_text));
        else
            say(t.narrator, fmt::format("  WARN: Could not chmod +x {}: {}", t.dest_text,
                                        last_error().message()));
    }
    InstalledFile installed{std::move(digest), {}};
    if (auto ec = landing.install(installed.identity))
        return fail(write_failure(t, ec));
    if (alone)
        ::fsync(landing.dir_fd());
    else
        t.durable->add(landing.dir_fd());
    say(t.narrator,
        fmt::format("  OK: {} ({:.2f} MB, hash verified)", t.name, megabytes(t.target.size)));
    return installed;
}

void announce_retry(const Transfer& t, int n) {
    say(t.narrator, fmt::format("  Retry {}/{} for {}", n, kDownloadAttempts, t.name));
    show(t.narrator, fmt::format("Retrying: {} (attempt {}/{})", t.name, n, kDownloadAttempts));
}

} // namespace

// ---- The call -------------------------------------------------------------------------

std::string partial_file_name(std::string_view file_name, std::string_view hash) {
    return fmt::format(".{}.{}{}", file_name.substr(0, kPartialStemLength), hash, kPartialSuffix);
}

bool is_partial_file_name(std::string_view file_name) {
    return file_name.starts_with('.') &&
           (file_name.ends_with(kPartialSuffix) ||
            file_name.ends_with(std::string(kPartialSuffix) + std::string(kValidatorSuffix)));
}

Result<InstalledFile> download_file(platform::HttpClient& client, const std::string& url,
                                    const DownloadTarget& target, UpdateStatus& update_status,
                                    const std::string& name, const DownloadOptions& options) {
    return download_file(client, url, target, Narrator{&update_status}, name, options);
}

Result<InstalledFile> download_file(platform::HttpClient& client, const std::string& url,
                                    const DownloadTarget& target, const Narrator& narrator,
                                    const std::string& name, const DownloadOptions& options) {
    const fs::path dest = target.install_dir / target.relative;
    const Transfer t{client, url, target, dest, dest.string(), narrator, name, options.durable};
    say(t.narrator, fmt::format("Download START: {} -> {}", name, t.dest_text));
    say(t.narrator, fmt::format("  Expected hash: {}",
                                platform::first_characters(target.hash, kStartHashCharacters)));

    Landing landing(target.install_dir, target.relative, target.hash);
    landing.look_for_earlier();
    if (auto whole = already_whole(t, landing))
        return install(t, landing, std::move(whole->digest));
    ServerBackoff own(options.retry_pause);
    ServerBackoff& backoff = options.backoff != nullptr ? *options.backoff : own;
    const std::string server = server_of(url);
    // A server that sheds load is not failing the file: its answers use none of the three
    // attempts, up to a bound of their own. The narration numbers requests as attempts, and
    // once at the last one tells it again for each further wait.
    int failures = 0;
    int sheds = 0;
    for (int n = 1;; n = std::min(n + 1, kDownloadAttempts)) {
        AttemptResult result = attempt_download(t, n, landing, backoff, server);
        if (const auto* received = std::get_if<Received>(&result)) {
            if (received->digest == target.hash)
                return install(t, landing, received->digest);
            landing.discard();
            result = hash_mismatch(t, n, received->digest);
        }
        if (auto* fatal = std::get_if<Fatal>(&result)) {
            landing.discard();
            return fail(std::move(fatal->error));
        }
        auto& retry = std::get<Retryable>(result);
        const bool waiting = retry.shed && ++sheds <= kMostShedAnswersPerFile;
        if (!waiting && ++failures == kDownloadAttempts)
            return fail(std::move(retry.final_error));
        announce_retry(t, std::min(n + 1, kDownloadAttempts));
        // The server's wait is kept by the back-off as the next request enters it.
        if (!waiting)
            std::this_thread::sleep_for(options.retry_pause);
    }
}

} // namespace vxr::update
