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
#include "update/disk_space.hpp"
#include "update/installed_files.hpp"
#include "update/key_trust.hpp"
#include "update/manifest.hpp"
#include "update/manifest_fetch.hpp"
#include "update/self_update.hpp"
#include "update/signature.hpp"
#include "update/verified_record.hpp"
#include "update/worker_rules.hpp"
#include "update/worker_run.hpp"

namespace vxr::update {

namespace {

namespace fs = std::filesystem;
using platform::log_line;

// ---- Run state and milestones ---------------------------------------------------------

// News is a few lines of text.
constexpr std::size_t kMaxNewsBytes = std::size_t{1} * 1024 * 1024;

// A phase that can end the run early returns what it made, or the outcome the run ended
// with. That is not an error beside Result's: the end is already recorded and shown, and the
// outcome is what run_update returns.
template <class T> using OrEnding = std::expected<T, UpdateOutcome>;

std::vector<std::string> failed_names(const WorkerRun& run) {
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
// The manifest is kept only once its release is recorded, so a kept copy names it.
bool write_version_json(const fs::path& install_dir, const Manifest& manifest,
                        const std::optional<KeptManifest>& keep) {
    const std::string text = manifest_to_json_pretty(manifest);
    if (read_installed(install_dir, kVersionRecord, text.size()) != text) {
        auto written = platform::write_file_durably(install_dir / kVersionRecord, text);
        if (!written) {
            log_line("Could not save version.json: " + written.error());
            return false;
        }
    }
    keep_installed_manifest(install_dir, keep);
    return true;
}

std::optional<platform::HttpResponse>
get_text_document(platform::HttpClient& client, const std::string& url, std::size_t max_body) {
    // Sent compressed if the server likes; `max_body` caps the decoded text.
    auto response = client.send(platform::document_get(url), max_body);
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

// The key chain is followed at each address that gave a manifest, before the manifest is
// judged, so a release signed by rotated keys is accepted the first time it is seen; asked
// for after the manifest, it meets a server that shed load already waited for. What the chain
// gained is remembered whatever the manifest's fate: every link of it was signed by keys in
// force. Development mode writes nothing into the installation, the record of keys included.
OrEnding<AcceptedManifest> check_for_updates(platform::HttpClient& client,
                                             transfer::ServerBackoff& backoff,
                                             const UpdateConfig& config,
                                             const fs::path& install_dir, bool dev_mode,
                                             UpdateStatus& record) {
    record.set_status("Checking for updates...", kProgressChecking);
    const auto installed_time = installed_build_time(install_dir);
    KeyTrust trust = load_key_trust(install_dir, config.public_key);
    ManifestAsk ask{client, backoff, load_kept_copy(install_dir, !dev_mode)};
    std::optional<AcceptedManifest> manifest;
    for (const auto& [base, source] :
         {std::pair{&config.update_base_url, ManifestSource::First},
          std::pair{&config.update_fallback_url, ManifestSource::Fallback}}) {
        auto fetched = fetch_manifest(ask, *base);
        if (!fetched)
            continue;
        auto unconfirmed = walk_key_chain(client, backoff, *base, trust);
        ManifestRules rules = manifest_rules(trust, config.unsigned_manifests, installed_time);
        rules.unconfirmed_keys = std::move(unconfirmed);
        manifest = judge_fetched_manifest(ask, std::move(*fetched), rules, *base, source);
        if (manifest)
            break;
    }
    if (!dev_mode)
        remember_key_trust(install_dir, trust, installed_time);
    if (!manifest)
        return std::unexpected(end_offline(record, std::nullopt));
    return std::move(*manifest);
}

// Keys that no folder can hold are said once and then left out, like keys that leave the
// installation: fetching them could only fail, or succeed and be fetched again, at every start.
// So are keys that name the launcher's own files, and deleted entries naming them: the rest
// of the release is still installed, as a publisher's slip (a game file called keys.json)
// must not keep every player from the update, nor be retried at every start.
void refuse_keys_no_folder_can_hold(WorkerRun& run) {
    for (auto& refused : refused_keys(run.manifest, run.install_dir.native().size(),
                                      name_limits(run.install_dir))) {
        log_line(fmt::format("[LAUNCHER] Ignoring manifest key {}: {}", refused.key, refused.why));
        run.refused.insert(std::move(refused.key));
    }
    for (const auto& key : run.manifest.deleted_files)
        if (key_stays_inside(key) && names_own_file(key))
            log_line(fmt::format("[LAUNCHER] Ignoring deleted entry {}: {}", key, kOwnFileReason));
}

// An entry with a chunk list has the size its chunks add up to, so a file of another size is
// stale without being hashed: the file is then read once, for its chunks, not twice.
std::optional<std::uint64_t> sized_by_chunks(const FileInfo& info) {
    return info.chunk_list ? std::optional<std::uint64_t>(info.size) : std::nullopt;
}

// An entry is fetched when its file is missing, unreadable or different. A launcher entry's
// file is the launcher itself, whatever folder its key names: that is what the update script
// replaces. A file whose identity is still what the record of verified files vouches for is
// not read; every other one is hashed, on every core. The lists keep the manifest's order.
void plan_downloads(WorkerRun& run, bool dev_mode) {
    if (dev_mode)
        return;
    if (run.verify == Verify::WhatChanged) {
        auto loaded = load_verified_record(run.install_dir);
        run.trusted = std::move(loaded.record);
        run.trusted_sound = loaded.sound;
    }
    std::vector<const ManifestEntry*> candidates;
    for (const ManifestEntry* entry : entries_of(run.manifest))
        if (belongs_here(entry->second) && !run.refused.contains(entry->first))
            candidates.push_back(entry);
    HashTally read;
    transfer::map_in_order<Look>(
        candidates.size(), transfer::hashing_threads(),
        [&](std::size_t i) {
            const auto& [key, info] = *candidates[i];
            return look_at_installed(
                run.install_dir, is_launcher_entry(key) ? kLauncherName : std::string_view(key),
                info.hash, sized_by_chunks(info), trusted_identity(run.trusted, key, info.hash));
        },
        [&](std::size_t i, Look look) {
            const auto& [key, info] = *candidates[i];
            read.files += look.read.files;
            read.bytes += look.read.bytes;
            if (look.state == Installed::UpToDateOnNoexecMount)
                say_noexec_once(run.noexec, key);
            if (look.verified)
                run.up_to_date.insert_or_assign(key, *look.verified);
            if (look.state != Installed::Stale)
                return;
            (is_launcher_entry(key) ? run.launcher_files : run.game_files).push_back({key, info});
        });
    count_hashed(run, read);
}

// The record names only files whose bytes are on the disk, so the installation's file system
// is flushed first: a file that an earlier, killed run renamed into place may still be only in
// memory (the flush costs next to nothing when nothing waits). A record that cannot be
// written costs the next start time, never a wrong install, so it fails nothing.
void remember_verified(const WorkerRun& run, std::unordered_map<std::string, VerifiedFile> files) {
    platform::DurableBatch batch;
    if (const int dir = ::open(run.install_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        batch.add(dir);
        ::close(dir);
    }
    auto saved = batch.flush();
    if (saved)
        saved = save_verified_record(run.install_dir, std::move(files));
    if (!saved)
        log_line(fmt::format("[LAUNCHER] Could not save {}: {}", kVerifiedRecord, saved.error()));
}

// After downloads: what the verification pass found whole, and launcher entries the plan
// found up to date (the pass leaves the running launcher alone).
void remember_verified_after_downloads(WorkerRun& run) {
    if (run.flush_failed)
        return;
    auto files = std::move(run.verified);
    for (const auto& [key, file] : run.up_to_date)
        if (is_launcher_entry(key))
            files.insert_or_assign(key, file);
    remember_verified(run, std::move(files));
}

// A start that read nothing, with a sound record, would only write the same record again.
void remember_plan(const WorkerRun& run) {
    if (run.trusted_sound && run.read.files == 0)
        return;
    remember_verified(run, run.up_to_date);
}

// What a planned file takes and replaces on the disk, read without following links: the
// file at `relative` and the partial file an earlier run left for this very content.
PlannedWrite planned_write(const fs::path& install_dir, const std::string& relative,
                           const FileInfo& info) {
    auto size_of = [&](const std::string& rel) -> std::uint64_t {
        auto fd = open_installed(install_dir, rel);
        struct stat st {};
        if (!fd || ::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
            return 0;
        return static_cast<std::uint64_t>(st.st_size);
    };
    const fs::path rel(relative);
    const fs::path partial =
        rel.parent_path() / transfer::partial_file_name(rel.filename().string(), info.hash);
    return PlannedWrite{info.size, size_of(relative), size_of(partial.string())};
}

// The new version.json, written beside the old one: an entry takes well under this, and the
// rest of the record a little room.
constexpr std::uint64_t kRecordBytesPerEntry = 512;
constexpr std::uint64_t kRecordSlack = std::uint64_t{64} << 10;

// Nothing is fetched unless the disk has room for all of it at its peak: the player learns it
// now, with the figure to free, instead of from a file that fails half-way. What is
// installed stays playable. A file system that cannot say is not held against the run.
OrEnding<Unit> check_disk_space(WorkerRun& run) {
    std::vector<PlannedWrite> writes;
    writes.reserve(planned_count(run));
    for (const auto& f : run.game_files)
        writes.push_back(planned_write(run.install_dir, f.key, f.info));
    for (const auto& f : run.launcher_files)
        writes.push_back(planned_write(run.install_dir, std::string(kStagedLauncher), f.info));
    auto room = disk_room(run.install_dir);
    if (!room) {
        log_line(fmt::format("[LAUNCHER] Could not read the free space of {}: {}",
                             run.install_dir.string(), room.error()));
        return Unit{};
    }
    const std::uint64_t records = kRecordBytesPerEntry * run.manifest.files.size() + kRecordSlack;
    const std::uint64_t needed =
        bytes_needed(writes, transfer::kMaxConnections, room->block_size, records);
    if (needed <= room->available)
        return Unit{};
    log_line(fmt::format("[LAUNCHER] Not enough disk space in {}: {} bytes needed, {} available",
                         run.install_dir.string(), needed, room->available));
    run.record.change([&](StatusSnapshot& s) {
        s.status = fmt::format("Not enough disk space: {} more needed",
                               size_text(needed - room->available));
        s.ready = true;
        s.progress = kProgressDone;
    });
    return std::unexpected(UpdateOutcome::NoSpace);
}

UpdateOutcome hand_over(const WorkerRun& run);

// Every file this run installed reaches the disk before anything records it. Files are
// renamed into place without a flush of their own, so until here a power cut may lose or
// tear them; that is safe because version.json (and a staged launcher's script) is written
// only after this flush succeeded, and because every start hashes again, and fetches if it
// does not match, whatever the record of verified files does not vouch for: that record is
// also written only after this flush, and names a file by an identity a replaced file never
// has. A kill, unlike a power cut, loses nothing the kernel already holds: renamed files stay
// whole.
void make_installation_durable(WorkerRun& run) {
    auto flushed = run.durable.flush();
    if (flushed)
        return;
    log_line("Could not save version.json: " + flushed.error());
    run.flush_failed = true;
    if (!has_failed(run, kVersionRecord))
        run.failed.push_back({std::string(kVersionRecord), {}});
}

UpdateOutcome ready_to_play(const WorkerRun& run) {
    run.record.change([&](StatusSnapshot& s) {
        s.status = "Ready to play!";
        s.ready = true;
        s.progress = kProgressDone;
    });
    return UpdateOutcome::Ready;
}

// version.json lands before the record says "Ready to play!", as after a download, so
// whoever sees the caption finds the record on disk. This run installed nothing, so there is
// nothing of its own to flush first; what it hashed is remembered for the next start.
UpdateOutcome finish_up_to_date(WorkerRun& run) {
    remember_plan(run);
    if (!write_version_json(run.install_dir, run.manifest, run.keep_manifest)) {
        run.failed.push_back({std::string(kVersionRecord), {}});
        return hand_over(run);
    }
    return ready_to_play(run);
}

// Only a complete run is recorded, so a failed file is fetched again at the next launch.
void record_version(WorkerRun& run) {
    if (!run.failed.empty()) {
        log_line(fmt::format("{} files FAILED \u2014 NOT saving version.json (will retry next "
                             "launch): {}",
                             run.failed.size(), bracketed_names(failed_names(run))));
        return;
    }
    log_line("All downloads and verification passed \u2014 saving version.json");
    run.record.set_status("Finalizing...", kProgressFinalizing);
    if (!write_version_json(run.install_dir, run.manifest, run.keep_manifest))
        run.failed.push_back({std::string(kVersionRecord), {}});
}

bool launcher_staged(const WorkerRun& run) {
    // A launcher that may not have reached the disk is not handed to the update script.
    return !run.launcher_files.empty() && !run.flush_failed && !has_failed(run, kLauncherName) &&
           path_exists(run.install_dir / kStagedLauncher);
}

// A staged launcher wins over the summary: the restart comes first, and the next launch
// retries whatever else failed.
UpdateOutcome hand_over(const WorkerRun& run) {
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

void count_hashed(WorkerRun& run, const HashTally& read) {
    run.read.files += read.files;
    run.read.bytes += read.bytes;
}

bool has_failed(const WorkerRun& run, std::string_view name) {
    return std::any_of(run.failed.begin(), run.failed.end(),
                       [&](const Failure& f) { return f.name == name; });
}

std::size_t planned_count(const WorkerRun& run) {
    return run.game_files.size() + run.launcher_files.size();
}

float download_progress(std::size_t done, std::size_t total) {
    return kProgressDownloadsStart +
           kProgressDownloadsSpan * (static_cast<float>(done) / static_cast<float>(total));
}

// ---- The run --------------------------------------------------------------------------

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
namespace {

UpdateOutcome run_phases(UpdateStatus& record, UpdateConfig config, const WorkerOptions& options,
                         HashTally& read) {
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
    const bool dev_mode = is_dev_mode(*install_dir, config.force_dev_mode);
    auto manifest = check_for_updates(*client, backoff, config, *install_dir, dev_mode, record);
    if (!manifest)
        return manifest.error();

    WorkerRun run{std::move(*install_dir), std::move(*client), std::move(manifest->manifest),
                  record, options.download};
    run.keep_manifest = std::move(manifest->keep);
    run.download.durable = &run.durable;
    run.download.backoff = &backoff;
    run.profile = options.profile;
    run.verify = config.verify;
    // Told once the run has ended, so that the steps it shows are not repeated to say it.
    struct Tell {
        WorkerRun& run;
        HashTally& read;
        ~Tell() { read = run.read; }
    } tell{run, read};
    refuse_keys_no_folder_can_hold(run);
    plan_downloads(run, dev_mode);
    // Development mode leaves the installation as it found it: no partial file swept, and no
    // record of a release it never installed, which could later refuse a release as older.
    if (dev_mode)
        return ready_to_play(run);
    sweep_leftover_partials(run);
    if (planned_count(run) == 0)
        return finish_up_to_date(run);
    if (auto room = check_disk_space(run); !room)
        return room.error();

    announce_downloads(run, config);
    download_game_files(run);
    download_launcher(run);
    retire_deleted_files(run);
    verify_and_repair(run);
    sweep_stale_packed_data(run);
    make_installation_durable(run);
    remember_verified_after_downloads(run);
    record_version(run);
    return hand_over(run);
}

} // namespace

UpdateOutcome run_update_worker(UpdateStatusHandle update_status, UpdateConfig config,
                                const WorkerOptions& options) {
    UpdateStatus& record = *update_status;
    HashTally read;
    const UpdateOutcome outcome = run_phases(record, std::move(config), options, read);
    if (read.files != 0)
        record.change([&](StatusSnapshot& s) {
            s.files_hashed = read.files;
            s.bytes_hashed = read.bytes;
        });
    return outcome;
}
// NOLINTEND(performance-unnecessary-value-param)

void run_update_worker(UpdateStatusHandle update_status, UpdateConfig config) {
    // The launcher reads the ending from the record it shares with the worker.
    (void)run_update_worker(std::move(update_status), std::move(config), WorkerOptions{});
}

} // namespace vxr::update
