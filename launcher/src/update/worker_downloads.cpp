// Downloading the files a run planned: game files first, then the launcher, then once more
// whatever fails verification. Several files are in flight at once while the narration
// keeps the plan's order.

#include <algorithm>
#include <iterator>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"
#include "transfer/chunker.hpp"
#include "transfer/download_many.hpp"
#include "transfer/in_order.hpp"
#include "transfer/transfer_gate.hpp"
#include "update/worker_rules.hpp"
#include "update/worker_run.hpp"

namespace vxr::update {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

// At most this many installed files are held open as seeds for patches.
constexpr std::size_t kMostSeedFiles = 256;

transfer::DownloadJob game_file_job(const WorkerRun& run, const PlannedFile& f, std::string caption,
                                    std::optional<float> progress, std::string_view failed_what) {
    const std::string name = display_name(f.key);
    return {run.file_base + "/files/" + platform::encode_url_path(download_path(f.key)),
            transfer::DownloadTarget{run.install_dir, fs::path(f.key), f.info.hash, f.info.size},
            name,
            std::move(caption),
            progress,
            fmt::format("FAILED to {} {}: ", failed_what, name),
            std::nullopt};
}

bool has_chunk_list(const PlannedFile& f) {
    return f.info.chunk_list && f.info.chunk_list_size;
}

// The installed files a patch may take chunks from: the old version of every planned file,
// and the files this release deletes (a renamed file is found under its old name). Each is
// cut once, on every core. A file smaller than the smallest chunk holds none worth finding.
// The check before did not read a chunked file whose size is not the release's, so that
// one is read once, here; one of the release's size that changed in place is read a second
// time, since cutting every chunked file at every start would double the cost of the check
// on the far more common start where nothing changed.
void collect_seeds(WorkerRun& run) {
    std::vector<std::string> keys;
    keys.reserve(run.game_files.size() + run.manifest.deleted_files.size());
    for (const auto& f : run.game_files)
        keys.push_back(f.key);
    for (const auto& key : run.manifest.deleted_files)
        if (may_retire(key) && !run.manifest.files.contains(key))
            keys.push_back(key);
    keys.resize(std::min(keys.size(), kMostSeedFiles));
    struct Seed {
        platform::Fd file;
        std::vector<transfer::ChunkSpan> chunks;
    };
    transfer::map_in_order<std::optional<Seed>>(
        keys.size(), transfer::hashing_threads(),
        [&](std::size_t i) -> std::optional<Seed> {
            auto file = open_installed(run.install_dir, keys[i]);
            struct stat st {};
            if (!file || ::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                static_cast<std::uint64_t>(st.st_size) < transfer::kChunkSizes.min)
                return std::nullopt;
            auto chunks = transfer::file_chunks(file->get());
            if (!chunks)
                return std::nullopt;
            return Seed{std::move(*file), std::move(*chunks)};
        },
        [&](std::size_t i, std::optional<Seed> seed) {
            if (seed)
                run.seeds.add(keys[i], std::move(seed->file), seed->chunks);
        });
}

// Several files are in flight at once; the lines, captions and failed names still follow
// the list's order.
std::vector<Result<transfer::InstalledFile>>
download_jobs(WorkerRun& run, const std::vector<transfer::DownloadJob>& jobs) {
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

// A launcher that an earlier start staged, and whose restart never came, is handed over as
// it is rather than fetched again. It reaches the disk with this run's files, as that start
// may have ended before its own flush.
bool already_staged(WorkerRun& run, const PlannedFile& f) {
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

// A file the repair fetched and verified is up to date after all, even if its first download
// failed; one it could not fetch is a failure, named once.
void repair(WorkerRun& run, const std::vector<PlannedFile>& repairs) {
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
        if (results[i]) {
            std::erase_if(run.failed, [&](const Failure& f) { return f.key == key; });
            if (auto digest = transfer::digest_from_hex(results[i]->digest))
                run.verified.insert_or_assign(key, VerifiedFile{*digest, results[i]->identity});
        } else if (!has_failed(run, jobs[i].name))
            run.failed.push_back({jobs[i].name, key});
    }
}

} // namespace

void announce_downloads(WorkerRun& run, const UpdateConfig& config) {
    const std::size_t total = planned_count(run);
    log_line(fmt::format("Files to update: {} ({} game files, {} launcher)", total,
                         run.game_files.size(), run.launcher_files.size()));
    for (const auto& f : run.game_files)
        log_line(fmt::format("  Need: {} ({:.2f} MB, hash: {}..)", f.key,
                             transfer::megabytes(f.info.size),
                             platform::first_characters(f.info.hash, kNeedHashCharacters)));

    std::uint64_t bytes = 0;
    for (const auto& f : run.game_files)
        bytes += f.info.size;
    for (const auto& f : run.launcher_files)
        bytes += f.info.size;
    const std::uint64_t gate_start =
        run.download.gate != nullptr ? run.download.gate->bytes_passed() : 0;
    run.record.change([&](StatusSnapshot& s) {
        s.status = fmt::format("Downloading {} files...", total);
        s.progress = kProgressDownloadsStart;
        s.download_bytes = bytes;
        s.download_gate_start = gate_start;
    });

    // The manifest's own base, else the first address: never the fallback, which only
    // stands in for the manifest.
    run.file_base = run.manifest.base_url.value_or(config.update_base_url);
    log_line(fmt::format("Base URL: {}", run.file_base));
}

// A file with a chunk list is patched from the installed files and the chunk store, when
// that pays; every other one is fetched whole.
void download_game_files(WorkerRun& run) {
    const std::size_t total = planned_count(run);
    const bool patching = std::any_of(run.game_files.begin(), run.game_files.end(), has_chunk_list);
    if (patching) {
        collect_seeds(run);
        run.chunk_clients =
            std::make_unique<transfer::ClientPool>(run.profile, transfer::kMaxConnections);
    }
    std::vector<transfer::DownloadJob> jobs;
    jobs.reserve(run.game_files.size());
    for (std::size_t i = 0; i < run.game_files.size(); ++i) {
        const PlannedFile& f = run.game_files[i];
        jobs.push_back(game_file_job(run, f, "Downloading: " + display_name(f.key),
                                     download_progress(i, total), "download"));
        if (has_chunk_list(f))
            jobs.back().patch =
                transfer::PatchSource{run.file_base + "/chunks", *f.info.chunk_list,
                                      *f.info.chunk_list_size, &run.seeds, run.chunk_clients.get()};
    }
    // Each old file is let go as its replacement lands; the files the release deletes stay
    // until it is done.
    run.download.seeds = &run.seeds;
    auto results = download_jobs(run, jobs);
    run.download.seeds = nullptr;
    run.seeds.let_go_all();
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i])
            run.installed.insert_or_assign(run.game_files[i].key, std::move(*results[i]));
        else
            run.failed.push_back({jobs[i].name, run.game_files[i].key});
    }
}

// Whatever its key, the launcher comes from files/vxr-launcher and is staged beside the
// running executable, which cannot overwrite itself. It comes after every game file, as a
// game file could have the staged launcher's name.
void download_launcher(WorkerRun& run) {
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

// Asked to verify everything, the pass reads every file this run did not write, whatever
// the plan found.
void verify_and_repair(WorkerRun& run) {
    const std::unordered_map<std::string, VerifiedFile> none;
    auto found = find_repairs({run.manifest, run.install_dir, run.installed,
                               run.verify == Verify::Everything ? none : run.up_to_date,
                               run.refused, run.noexec},
                              run.record);
    count_hashed(run, found.read);
    run.verified = std::move(found.whole);
    repair(run, found.repairs);
}

} // namespace vxr::update
