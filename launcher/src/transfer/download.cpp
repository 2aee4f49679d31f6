// Sections: [constants and helpers] [the landing place] [one attempt] [install] [the call]

#include "transfer/download.hpp"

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
#include "transfer/body_pipeline.hpp"
#include "transfer/digest.hpp"
#include "transfer/landing.hpp"
#include "transfer/server_backoff.hpp"
#include "transfer/transfer_gate.hpp"

namespace vxr::transfer {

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

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double rate_of(double mb, double secs) {
    return secs > 0.0 ? mb / secs : 0.0;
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
    TransferGate* gate;
};

// ---- The landing place ----------------------------------------------------------------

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
// The player paused the transfers: what arrived is kept for the attempt after the pause.
struct Paused {};
using AttemptResult = std::variant<Retryable, Fatal, Received, Paused>;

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
    bool paused = false;                                  // stopped by the player's pause
    bool shed = false;                                    // the server shed load
    std::optional<std::chrono::milliseconds> retry_after; // the wait it asked for
    std::optional<std::uint64_t> declared;
    std::uint64_t offset = 0; // bytes kept from before this attempt
    std::uint64_t received = 0;
    std::uint64_t reported_bytes = 0;
    Clock::time_point reported_at = start;

    std::uint64_t total() const { return offset + received; }
};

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
    // The limit is kept by waiting here, which holds back the connection. A piece that
    // arrived as the pause began is still written: it is good data.
    const bool go_on = a.t.gate == nullptr || a.t.gate->admit(piece.size());
    if (auto ec = a.body->push(piece)) {
        a.fatal = write_failure(a.t, ec);
        return false;
    }
    a.received += piece.size();
    if (!go_on) {
        a.paused = true;
        return false;
    }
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
    if (a.paused) {
        say(a.t.narrator, fmt::format("  Paused: {} at {:.2f} MB", a.t.name, megabytes(a.total())));
        a.landing.settle(a.t.target.size, a.total());
        return Paused{};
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
                               const std::string& server, ServerBackoff::FileWait& own_wait) {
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

    ServerBackoff::Pass pass = backoff.enter(server, &own_wait);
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

Result<InstalledFile> install(const Transfer& t, Landing& landing, std::string digest) {
    return install_landed(landing, t.target, t.narrator, t.name, t.durable, std::move(digest));
}

void announce_retry(const Transfer& t, int n) {
    say(t.narrator, fmt::format("  Retry {}/{} for {}", n, kDownloadAttempts, t.name));
    show(t.narrator, fmt::format("Retrying: {} (attempt {}/{})", t.name, n, kDownloadAttempts));
}

} // namespace

// ---- The call -------------------------------------------------------------------------

Result<InstalledFile> download_file(platform::HttpClient& client, const std::string& url,
                                    const DownloadTarget& target, StatusBoard& update_status,
                                    const std::string& name, const DownloadOptions& options) {
    return download_file(client, url, target, Narrator{&update_status}, name, options);
}

void announce_download(const Narrator& narrator, const std::string& name,
                       const DownloadTarget& target) {
    say(narrator, fmt::format("Download START: {} -> {}", name,
                              (target.install_dir / target.relative).string()));
    say(narrator, fmt::format("  Expected hash: {}",
                              platform::first_characters(target.hash, kStartHashCharacters)));
}

Result<InstalledFile> download_file(platform::HttpClient& client, const std::string& url,
                                    const DownloadTarget& target, const Narrator& narrator,
                                    const std::string& name, const DownloadOptions& options) {
    announce_download(narrator, name, target);
    return fetch_whole_file(client, url, target, narrator, name, options);
}

Result<InstalledFile> fetch_whole_file(platform::HttpClient& client, const std::string& url,
                                       const DownloadTarget& target, const Narrator& narrator,
                                       const std::string& name, const DownloadOptions& options) {
    const fs::path dest = target.install_dir / target.relative;
    const Transfer t{client,   url,  target,          dest,        dest.string(),
                     narrator, name, options.durable, options.gate};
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
    ServerBackoff::FileWait own_wait; // this file's own, apart from the server's
    for (int n = 1;; n = std::min(n + 1, kDownloadAttempts)) {
        if (options.gate != nullptr)
            options.gate->wait_while_paused();
        AttemptResult result = attempt_download(t, n, landing, backoff, server, own_wait);
        if (std::holds_alternative<Paused>(result)) {
            --n; // the pause is the player's, not a failure of the file: the attempt is had again
            continue;
        }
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

} // namespace vxr::transfer
