// Sections: [run state and milestones] [phases] [the run]

#include "update/update_worker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "platform/http.hpp"
#include "platform/install_dir.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "transfer/digest.hpp"
#include "transfer/download_many.hpp"
#include "transfer/in_order.hpp"
#include "transfer/server_backoff.hpp"
#include "update/installed_files.hpp"
#include "update/manifest.hpp"
#include "update/self_update.hpp"
#include "update/signature.hpp"
#include "update/worker_rules.hpp"

namespace vxr::update {

namespace {

namespace fs = std::filesystem;
using platform::log_line;

// ---- Run state and milestones ---------------------------------------------------------

// Where the progress bar stands at each step of a run.
constexpr float kProgressConnecting = 0.05f;
constexpr float kProgressChecking = 0.1f;
constexpr float kProgressDownloadsStart = 0.2f;
constexpr float kProgressDownloadsSpan = 0.6f;
constexpr float kProgressFinalizing = 0.98f;
constexpr float kProgressDone = 1.0f;

// How much of a hash a "Need:" line shows.
constexpr std::size_t kNeedHashCharacters = 16;

// The most a manifest may take: a 200,000-entry release needs about 44 MB, so this leaves
// room to grow while refusing a body that would only cost memory before it is judged.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024 * 1024;
// News is a few lines of text.
constexpr std::size_t kMaxNewsBytes = std::size_t{1} * 1024 * 1024;
// version.json is a manifest we wrote ourselves.
constexpr std::size_t kMaxRecordBytes = kMaxManifestBytes;
// A manifest server that sheds load is asked again at most this often, and for no longer
// than this, before the fallback is tried: the player is looking at "Checking for updates...".
constexpr int kMostManifestSheds = 8;
constexpr std::chrono::seconds kManifestPatience{60};

// The launcher is always fetched under this name and staged beside the running one.
constexpr std::string_view kLauncherName = "vxr-launcher";
constexpr std::string_view kStagedLauncher = "vxr-launcher.update";
constexpr std::string_view kVersionRecord = "version.json";

// A file that could not be brought up to date: the name it is shown by and, for a game
// file, its key, so that a repair that fetches it after all takes the failure back.
struct Failure {
    std::string name;
    std::string key; // empty for the launcher and the record
};

// What the phases after the manifest share.
struct Run {
    fs::path install_dir;
    platform::HttpClient client;
    Manifest manifest;
    UpdateStatus& record;
    transfer::DownloadOptions download;
    std::string file_base;
    std::vector<PlannedFile> game_files;
    std::vector<PlannedFile> launcher_files;
    std::vector<Failure> failed; // in the order they failed
    // Keys no folder can hold, said once and then left out of every phase.
    std::unordered_set<std::string> refused;
    NoexecNotice noexec;
    // Game files this run installed, by key: what was written and where it is.
    std::unordered_map<std::string, transfer::InstalledFile> installed;
    // What this run installed, made durable together before version.json is written.
    platform::DurableBatch durable;
    bool flush_failed = false;
    // The clients downloads run on, several at once; opened when the first file is fetched.
    std::vector<platform::HttpClient> connections;
    platform::ClientProfile profile;
};

// A phase that can end the run early returns the outcome it ended with.
template <class T> using OrEnding = std::expected<T, UpdateOutcome>;

// Reads at most `cap` bytes of a file below the installation directory.
std::optional<std::string> read_installed(const fs::path& install_dir, std::string_view name,
                                          std::size_t cap) {
    auto fd = open_installed(install_dir, name);
    if (!fd)
        return std::nullopt;
    std::string bytes;
    char block[platform::kReceiveBufferBytes];
    for (;;) {
        const ssize_t got = ::read(fd->get(), block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 || bytes.size() + static_cast<std::size_t>(got) > cap)
            return std::nullopt;
        if (got == 0)
            return bytes;
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

bool has_failed(const Run& run, std::string_view name) {
    return std::any_of(run.failed.begin(), run.failed.end(),
                       [&](const Failure& f) { return f.name == name; });
}

std::vector<std::string> failed_names(const Run& run) {
    std::vector<std::string> names;
    names.reserve(run.failed.size());
    for (const auto& f : run.failed)
        names.push_back(f.name);
    return names;
}

// Written whole or not at all: a crash or a full disk leaves the previous record. A record
// that could not be written is said and counted as a failed file, so the run does not end
// "Ready to play!" as if it had been recorded. A record that already says exactly this is
// left alone: rewriting and flushing tens of megabytes at every start would change nothing.
bool write_version_json(const fs::path& install_dir, const Manifest& manifest) {
    const std::string text = manifest_to_json_pretty(manifest);
    if (read_installed(install_dir, kVersionRecord, text.size()) == text)
        return true;
    auto written = platform::write_file_durably(install_dir / kVersionRecord, text);
    if (!written)
        log_line("Could not save version.json: " + written.error());
    return written.has_value();
}

float fraction(std::size_t part, std::size_t whole) {
    return static_cast<float>(part) / static_cast<float>(whole);
}

float download_progress(std::size_t done, std::size_t total) {
    return kProgressDownloadsStart + kProgressDownloadsSpan * fraction(done, total);
}

// A body read as text: a leading UTF-8 byte order mark (as some editors save files) marks
// the encoding and is not part of the text, so the manifest still parses as JSON.
std::string response_text(const platform::HttpResponse& response) {
    std::string text = platform::body_text(response);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    return text;
}

std::optional<platform::HttpResponse>
get_text_document(platform::HttpClient& client, const std::string& url, std::size_t max_body) {
    auto response = client.send(platform::HttpRequest{"GET", url, {}, {}}, max_body);
    if (!response || !platform::is_success(response->status))
        return std::nullopt;
    return std::move(*response);
}

// ---- Phases ---------------------------------------------------------------------------

OrEnding<fs::path> locate_install_dir(const UpdateConfig& config, UpdateStatus& record) {
    fs::path install_dir;
    if (config.install_dir) {
        install_dir = *config.install_dir;
    } else {
        auto found = platform::installation_dir();
        if (!found) {
            record.change([&](StatusSnapshot& s) {
                s.status = "Error: " + found.error();
                s.error = found.error();
                s.ready = true;
            });
            return std::unexpected(UpdateOutcome::NoInstallDir);
        }
        install_dir = std::move(*found);
    }
    log_line(fmt::format("Install dir: {}", install_dir.string()));
    return install_dir;
}

// Ends the run with what is installed. `error` is the reason, when there is one to show.
UpdateOutcome end_offline(UpdateStatus& record, std::optional<std::string> error) {
    record.change([&](StatusSnapshot& s) {
        s.status = "Ready to play (offline)";
        if (error)
            s.error = std::move(error);
        s.ready = true;
        s.progress = kProgressDone;
    });
    return UpdateOutcome::Offline;
}

OrEnding<platform::HttpClient> connect_to_update_server(UpdateStatus& record,
                                                        const platform::ClientProfile& profile) {
    record.set_status("Connecting to update server...", kProgressConnecting);
    auto built = platform::HttpClient::build(profile);
    if (!built)
        return std::unexpected(end_offline(record, built.error()));
    return std::move(*built);
}

// Any failure keeps the default lines, silently.
void fetch_news(platform::HttpClient& client, const UpdateConfig& config, UpdateStatus& record) {
    if (auto news =
            get_text_document(client, config.update_base_url + "/news.txt", kMaxNewsBytes)) {
        auto lines = split_news_lines(response_text(*news));
        record.change([&](StatusSnapshot& s) { s.news = std::move(lines); });
    }
}

enum class ManifestSource { First, Fallback };

// The release version.json records, if it names a time; a missing or damaged record accepts
// any release.
std::optional<std::string> installed_build_time(const fs::path& install_dir) {
    auto bytes = read_installed(install_dir, kVersionRecord, kMaxRecordBytes);
    if (!bytes)
        return std::nullopt;
    auto recorded = parse_manifest(*bytes);
    if (!recorded)
        return std::nullopt;
    return std::move(recorded->build_time);
}

// A signed manifest older than the installed release is refused like a forged one, so that a
// server replaying an old release cannot take the installation back without a word.
Result<Manifest> judge_manifest(std::string_view body, const UpdateConfig& config,
                                const std::optional<std::string>& installed_time) {
    auto verified = TRY(verify_manifest(body, config.public_key, config.unsigned_manifests));
    if (!is_not_older(verified, installed_time))
        return fail("Manifest is older than the installed release");
    return verified;
}

// Asks for the manifest, and asks again, as long as the server says, while it sheds load:
// a server that is busy for the first seconds of a release must not send every player
// offline, nor on to the fallback, when a short wait would have brought the update. The run's
// back-off is the one its downloads share, so they start where this one left the server.
Result<platform::HttpResponse> send_when_served(platform::HttpClient& client,
                                                transfer::ServerBackoff& backoff,
                                                const std::string& url) {
    const std::string server = transfer::server_of(url);
    const auto first_shed = transfer::ServerBackoff::Clock::now();
    for (int shed = 0;; ++shed) {
        transfer::ServerBackoff::Pass pass = backoff.enter(server);
        auto response = client.send(platform::HttpRequest{"GET", url, {}, {}}, kMaxManifestBytes);
        if (!response || !transfer::is_shedding(response->status)) {
            if (response) // a connection that failed is no sign that the server recovered
                pass.served();
            return response;
        }
        std::optional<std::chrono::milliseconds> asked;
        if (auto value = platform::find_header(response->headers, "Retry-After"))
            asked = transfer::retry_after_wait(*value, std::chrono::system_clock::now());
        const bool patient = pass.shed(asked);
        if (!patient || shed + 1 >= kMostManifestSheds ||
            transfer::ServerBackoff::Clock::now() - first_shed >= kManifestPatience)
            return response;
        log_line(fmt::format("[LAUNCHER] {} is shedding load (HTTP {}); asking again", url,
                             platform::status_text(response->status)));
    }
}

// Every address tried says why it gave no manifest, so an operator (and vxr-update's
// caller) can tell a refused manifest from an unreachable or failing server.
std::optional<Manifest> fetch_manifest(platform::HttpClient& client,
                                       transfer::ServerBackoff& backoff, const std::string& base,
                                       const UpdateConfig& config, ManifestSource source,
                                       const std::optional<std::string>& installed_time) {
    const std::string url = base + "/manifest.json";
    auto response = send_when_served(client, backoff, url);
    if (!response || !platform::is_success(response->status)) {
        const std::string why =
            response ? "HTTP " + platform::status_text(response->status) : response.error();
        log_line(fmt::format("[LAUNCHER] Manifest not available from {}: {}", url, why));
        return std::nullopt;
    }
    auto verified = judge_manifest(response_text(*response), config, installed_time);
    if (!verified) {
        if (source == ManifestSource::First)
            log_line(fmt::format("[LAUNCHER] Manifest verification error: {}", verified.error()));
        else
            log_line(fmt::format("[LAUNCHER] Manifest from {} refused: {}", url, verified.error()));
        return std::nullopt;
    }
    return std::move(*verified);
}

OrEnding<Manifest> check_for_updates(platform::HttpClient& client, transfer::ServerBackoff& backoff,
                                     const UpdateConfig& config, const fs::path& install_dir,
                                     UpdateStatus& record) {
    record.set_status("Checking for updates...", kProgressChecking);
    const auto installed_time = installed_build_time(install_dir);
    auto manifest = fetch_manifest(client, backoff, config.update_base_url, config,
                                   ManifestSource::First, installed_time);
    if (!manifest)
        manifest = fetch_manifest(client, backoff, config.update_fallback_url, config,
                                  ManifestSource::Fallback, installed_time);
    if (!manifest)
        return std::unexpected(end_offline(record, std::nullopt));
    return std::move(*manifest);
}

// Keys that no folder can hold are said once and then left out, like keys that leave the
// installation: fetching them could only fail, or succeed and be fetched again, at every start.
void refuse_keys_no_folder_can_hold(Run& run) {
    for (auto& refused : refused_keys(run.manifest, run.install_dir.native().size(),
                                      name_limits(run.install_dir))) {
        log_line(fmt::format("[LAUNCHER] Ignoring manifest key {}: {}", refused.key, refused.why));
        run.refused.insert(std::move(refused.key));
    }
}

// An entry is fetched when its file is missing, unreadable or different. A launcher entry's
// file is the launcher itself, whatever folder its key names: that is what the update script
// replaces. The files are hashed on every core; the lists keep the manifest's order.
void plan_downloads(Run& run, bool dev_mode) {
    if (dev_mode)
        return;
    std::vector<const ManifestEntry*> candidates;
    for (const ManifestEntry* entry : entries_of(run.manifest))
        if (belongs_here(entry->second) && !run.refused.contains(entry->first))
            candidates.push_back(entry);
    transfer::map_in_order<Installed>(
        candidates.size(), transfer::hashing_threads(),
        [&](std::size_t i) {
            const auto& [key, info] = *candidates[i];
            return compare_installed(run.install_dir,
                                     is_launcher_entry(key) ? kLauncherName : std::string_view(key),
                                     info.hash);
        },
        [&](std::size_t i, Installed installed) {
            const auto& [key, info] = *candidates[i];
            if (installed == Installed::UpToDateOnNoexecMount)
                say_noexec_once(run.noexec, key);
            if (installed != Installed::Stale)
                return;
            (is_launcher_entry(key) ? run.launcher_files : run.game_files).push_back({key, info});
        });
}

std::size_t planned_count(const Run& run) {
    return run.game_files.size() + run.launcher_files.size();
}

UpdateOutcome hand_over(const Run& run);

// Every file this run installed reaches the disk before anything records it. Files are
// renamed into place without a flush of their own, so until here a power cut may lose or
// tear them; that is safe because version.json (and a staged launcher's script) is written
// only after this flush succeeded, and because every start hashes the installed files again
// and fetches whatever does not match, whatever version.json says. A kill, unlike a power
// cut, loses nothing the kernel already holds: renamed files stay whole.
void make_installation_durable(Run& run) {
    auto flushed = run.durable.flush();
    if (flushed)
        return;
    log_line("Could not save version.json: " + flushed.error());
    run.flush_failed = true;
    if (!has_failed(run, kVersionRecord))
        run.failed.push_back({std::string(kVersionRecord), {}});
}

UpdateOutcome ready_to_play(const Run& run) {
    run.record.change([&](StatusSnapshot& s) {
        s.status = "Ready to play!";
        s.ready = true;
        s.progress = kProgressDone;
    });
    return UpdateOutcome::Ready;
}

// version.json lands before the record says "Ready to play!", as after a download, so
// whoever sees the caption finds the record on disk. This run installed nothing, so there is
// nothing to flush first; the files were hashed just now and are hashed again at every start.
UpdateOutcome finish_up_to_date(Run& run) {
    if (!write_version_json(run.install_dir, run.manifest)) {
        run.failed.push_back({std::string(kVersionRecord), {}});
        return hand_over(run);
    }
    return ready_to_play(run);
}

void announce_downloads(Run& run, const UpdateConfig& config) {
    const std::size_t total = planned_count(run);
    log_line(fmt::format("Files to update: {} ({} game files, {} launcher)", total,
                         run.game_files.size(), run.launcher_files.size()));
    for (const auto& f : run.game_files)
        log_line(fmt::format("  Need: {} ({:.2f} MB, hash: {}..)", f.key,
                             transfer::megabytes(f.info.size),
                             platform::first_characters(f.info.hash, kNeedHashCharacters)));

    run.record.set_status(fmt::format("Downloading {} files...", total), kProgressDownloadsStart);

    // The manifest's own base, else the first address: never the fallback, which only
    // stands in for the manifest.
    run.file_base = run.manifest.base_url.value_or(config.update_base_url);
    log_line(fmt::format("Base URL: {}", run.file_base));
}

transfer::DownloadJob game_file_job(const Run& run, const PlannedFile& f, std::string caption,
                                    std::optional<float> progress, std::string_view failed_what) {
    const std::string name = display_name(f.key);
    return {run.file_base + "/files/" + platform::encode_url_path(download_path(f.key)),
            transfer::DownloadTarget{run.install_dir, fs::path(f.key), f.info.hash, f.info.size},
            name,
            std::move(caption),
            progress,
            fmt::format("FAILED to {} {}: ", failed_what, name)};
}

// Several files are in flight at once; the lines, captions and failed names still follow
// the list's order.
std::vector<Result<transfer::InstalledFile>>
download_jobs(Run& run, const std::vector<transfer::DownloadJob>& jobs) {
    if (jobs.empty())
        return {};
    const std::size_t wanted = std::min(jobs.size(), transfer::kMaxConnections);
    if (run.connections.size() < wanted) {
        auto more = transfer::open_connections(run.profile, wanted - run.connections.size());
        std::move(more.begin(), more.end(), std::back_inserter(run.connections));
    }
    if (run.connections.empty()) // no further client could be built: the run's own serves
        run.connections.push_back(std::move(run.client));
    return transfer::download_in_order(run.connections, jobs, run.record, run.download);
}

void download_game_files(Run& run) {
    const std::size_t total = planned_count(run);
    std::vector<transfer::DownloadJob> jobs;
    jobs.reserve(run.game_files.size());
    for (std::size_t i = 0; i < run.game_files.size(); ++i) {
        const PlannedFile& f = run.game_files[i];
        jobs.push_back(game_file_job(run, f, "Downloading: " + display_name(f.key),
                                     download_progress(i, total), "download"));
    }
    auto results = download_jobs(run, jobs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i])
            run.installed.insert_or_assign(run.game_files[i].key, std::move(*results[i]));
        else
            run.failed.push_back({jobs[i].name, run.game_files[i].key});
    }
}

// A launcher that an earlier start staged, and whose restart never came, is handed over as
// it is rather than fetched again. It reaches the disk with this run's files, as that start
// may have ended before its own flush.
bool already_staged(Run& run, const PlannedFile& f) {
    if (compare_installed(run.install_dir, kStagedLauncher, f.info.hash) == Installed::Stale)
        return false;
    if (const int dir = ::open(run.install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        run.durable.add(dir);
        ::close(dir);
    }
    log_line(fmt::format("Launcher update already staged: {}", kStagedLauncher));
    return true;
}

// Whatever its key, the launcher comes from files/vxr-launcher and is staged beside the
// running executable, which cannot overwrite itself. It comes after every game file, as a
// game file could have the staged launcher's name.
void download_launcher(Run& run) {
    const std::size_t total = planned_count(run);
    std::vector<transfer::DownloadJob> jobs;
    jobs.reserve(run.launcher_files.size());
    for (std::size_t i = 0; i < run.launcher_files.size(); ++i) {
        const PlannedFile& f = run.launcher_files[i];
        if (already_staged(run, f))
            continue;
        jobs.push_back({run.file_base + "/files/" + std::string(kLauncherName),
                        transfer::DownloadTarget{run.install_dir, fs::path(kStagedLauncher),
                                                 f.info.hash, f.info.size},
                        std::string(kLauncherName), "Downloading launcher update...",
                        download_progress(run.game_files.size() + i, total),
                        "FAILED to download launcher update: "});
    }
    for (const auto& done : download_jobs(run, jobs))
        if (!done)
            run.failed.push_back({std::string(kLauncherName), {}});
}

// As files only; a directory or any other error is left alone, silently. A link is removed
// as a name, and a link on the way stops the deletion, so nothing outside is touched.
void retire_deleted_files(const Run& run) {
    for (const auto& key : run.manifest.deleted_files) {
        if (!key_stays_inside(key))
            continue;
        platform::Beneath at;
        if (platform::open_parent_beneath(run.install_dir, fs::path(key),
                                          platform::MissingDirs::Fail, at))
            continue;
        (void)::unlinkat(at.dir.get(), at.leaf.c_str(), 0); // left in place if it cannot go
    }
}

// A file the repair fetched and verified is up to date after all, even if its first download
// failed; one it could not fetch is a failure, named once.
void repair(Run& run, const std::vector<PlannedFile>& repairs) {
    if (repairs.empty())
        return;
    log_line(
        fmt::format("[LAUNCHER] {} files failed verification, re-downloading...", repairs.size()));
    std::vector<transfer::DownloadJob> jobs;
    jobs.reserve(repairs.size());
    for (const auto& f : repairs)
        jobs.push_back(
            game_file_job(run, f, "Repairing: " + display_name(f.key), std::nullopt, "repair"));
    const auto results = download_jobs(run, jobs);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const std::string& key = repairs[i].key;
        if (results[i])
            std::erase_if(run.failed, [&](const Failure& f) { return f.key == key; });
        else if (!has_failed(run, jobs[i].name))
            run.failed.push_back({jobs[i].name, key});
    }
}

void verify_and_repair(Run& run) {
    repair(run,
           find_repairs({run.manifest, run.install_dir, run.installed, run.refused, run.noexec},
                        run.record));
}

// The names in a directory below the installation directory, read from its descriptor.
std::vector<std::string> names_in(const platform::Fd& dir) {
    std::vector<std::string> names;
    const int fd = ::dup(dir.get());
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
        if (fd >= 0)
            ::close(fd);
        return names;
    }
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
    }
    ::closedir(d);
    return names;
}

// *.dat files in packed/ that the manifest no longer names. A packed/ that is a link is not
// ours to sweep.
void sweep_stale_packed_data(const Run& run) {
    platform::Fd packed;
    if (platform::open_dir_beneath(run.install_dir, "packed", packed))
        return;
    for (const auto& name : names_in(packed)) {
        if (fs::path(name).extension() != ".dat")
            continue;
        const std::string rel = "packed/" + platform::sanitize_utf8(name);
        if (run.manifest.files.contains(rel))
            continue;
        log_line(fmt::format("Removing stale file: {}", rel));
        (void)::unlinkat(packed.get(), name.c_str(), 0); // retried at the next launch if it stays
    }
}

// Partial downloads that no planned entry will continue (a file since updated, a release
// since replaced, a run killed before the rename) and records' temporaries: whatever a run
// that ended early left beside the files it was writing.
void sweep_leftover_partials(const Run& run) {
    std::set<std::string> kept; // "dir/name" of the partial files this run may resume
    std::set<std::string> dirs{""};
    auto plan = [&](const std::string& relative, const std::string& hash) {
        const fs::path rel(relative);
        const std::string part = transfer::partial_file_name(rel.filename().string(), hash);
        kept.insert((rel.parent_path() / part).string());
        kept.insert((rel.parent_path() / (part + ".validator")).string());
    };
    for (const auto& f : run.game_files)
        plan(f.key, f.info.hash);
    for (const auto& f : run.launcher_files)
        plan(std::string(kStagedLauncher), f.info.hash);
    for (const auto& [key, info] : run.manifest.files)
        if (key_stays_inside(key) && !run.refused.contains(key))
            dirs.insert(fs::path(key).parent_path().string());
    for (const auto& dir : dirs) {
        platform::Fd fd;
        if (platform::open_dir_beneath(run.install_dir, dir, fd))
            continue;
        for (const auto& name : names_in(fd))
            if (transfer::is_partial_file_name(name) &&
                !kept.contains((fs::path(dir) / name).string()))
                (void)::unlinkat(fd.get(), name.c_str(), 0);
    }
}

// Only a complete run is recorded, so a failed file is fetched again at the next launch.
void record_version(Run& run) {
    if (!run.failed.empty()) {
        log_line(fmt::format("{} files FAILED \u2014 NOT saving version.json (will retry next "
                             "launch): {}",
                             run.failed.size(), bracketed_names(failed_names(run))));
        return;
    }
    log_line("All downloads and verification passed \u2014 saving version.json");
    run.record.set_status("Finalizing...", kProgressFinalizing);
    if (!write_version_json(run.install_dir, run.manifest))
        run.failed.push_back({std::string(kVersionRecord), {}});
}

bool launcher_staged(const Run& run) {
    // A launcher that may not have reached the disk is not handed to the update script.
    return !run.launcher_files.empty() && !run.flush_failed && !has_failed(run, kLauncherName) &&
           path_exists(run.install_dir / kStagedLauncher);
}

// A staged launcher wins over the summary: the restart comes first, and the next launch
// retries whatever else failed.
UpdateOutcome hand_over(const Run& run) {
    if (launcher_staged(run)) {
        write_update_script(run.install_dir);
        run.record.change([&](StatusSnapshot& s) {
            s.status = "Restart required to complete update";
            s.progress = kProgressDone;
            s.ready = true;
            s.restart_required = true;
        });
        return UpdateOutcome::RestartRequired;
    }
    const std::vector<std::string> failed = failed_names(run);
    run.record.change([&](StatusSnapshot& s) {
        if (!failed.empty()) {
            s.status = fmt::format("{} file(s) failed to update \u2014 will retry next launch",
                                   failed.size());
            std::string joined;
            for (const auto& name : failed)
                joined += (joined.empty() ? "" : ", ") + name;
            s.error = "Failed: " + joined;
        } else {
            s.status = "Ready to play!";
        }
        s.ready = true;
        s.progress = kProgressDone;
    });
    return failed.empty() ? UpdateOutcome::Ready : UpdateOutcome::FilesFailed;
}

} // namespace

// ---- The run --------------------------------------------------------------------------

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpdateOutcome run_update_worker(UpdateStatusHandle update_status, UpdateConfig config,
                                const WorkerOptions& options) {
    UpdateStatus& record = *update_status;

    auto install_dir = locate_install_dir(config, record);
    if (!install_dir)
        return install_dir.error();
    auto client = connect_to_update_server(record, options.profile);
    if (!client)
        return client.error();
    // One back-off for the whole run: a server that shed the manifest request is not asked
    // again by every download at once.
    transfer::ServerBackoff own_backoff(options.download.retry_pause);
    transfer::ServerBackoff& backoff =
        options.download.backoff != nullptr ? *options.download.backoff : own_backoff;
    fetch_news(*client, config, record);
    auto manifest = check_for_updates(*client, backoff, config, *install_dir, record);
    if (!manifest)
        return manifest.error();

    Run run{std::move(*install_dir), std::move(*client), std::move(*manifest), record,
            options.download};
    run.download.durable = &run.durable;
    run.download.backoff = &backoff;
    run.profile = options.profile;
    const bool dev_mode = is_dev_mode(run.install_dir, config.force_dev_mode);
    refuse_keys_no_folder_can_hold(run);
    plan_downloads(run, dev_mode);
    // Development mode leaves the installation as it found it: no partial file swept, and no
    // record of a release it never installed, which could later refuse a release as older.
    if (dev_mode)
        return ready_to_play(run);
    sweep_leftover_partials(run);
    if (planned_count(run) == 0)
        return finish_up_to_date(run);

    announce_downloads(run, config);
    download_game_files(run);
    download_launcher(run);
    retire_deleted_files(run);
    verify_and_repair(run);
    sweep_stale_packed_data(run);
    make_installation_durable(run);
    record_version(run);
    return hand_over(run);
}
// NOLINTEND(performance-unnecessary-value-param)

void run_update_worker(UpdateStatusHandle update_status, UpdateConfig config) {
    // The launcher reads the ending from the record it shares with the worker.
    (void)run_update_worker(std::move(update_status), std::move(config), WorkerOptions{});
}

} // namespace vxr::update
