#pragma once
// What the phases of one update run share once the manifest is in: the run's state, the
// progress milestones, and the phases that live in files of their own.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/durable_file.hpp"
#include "platform/http.hpp"
#include "transfer/download.hpp"
#include "transfer/patch.hpp"
#include "update/installed_files.hpp"
#include "update/kept_manifest.hpp"
#include "update/manifest.hpp"
#include "update/own_names.hpp"
#include "update/update_config.hpp"
#include "update/update_status.hpp"
#include "update/verified_record.hpp"

namespace vxr::update {

// Where the progress bar stands at each step of a run.
inline constexpr float kProgressConnecting = 0.05f;
inline constexpr float kProgressChecking = 0.1f;
inline constexpr float kProgressDownloadsStart = 0.2f;
inline constexpr float kProgressDownloadsSpan = 0.6f;
inline constexpr float kProgressFinalizing = 0.98f;
inline constexpr float kProgressDone = 1.0f;

// How much of a hash a "Need:" line shows.
inline constexpr std::size_t kNeedHashCharacters = 16;

// A file that could not be brought up to date: the name it is shown by and, for a game
// file, its key, so that a repair that fetches it after all takes the failure back.
struct Failure {
    std::string name;
    std::string key; // empty for the launcher and the record
};

// What the phases after the manifest share.
struct WorkerRun {
    std::filesystem::path install_dir;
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
    // What the installation's record vouches for (empty when every byte is read), and the
    // files the plan found up to date, by key, with the identity they had then.
    Verify verify = Verify::WhatChanged;
    VerifiedRecord trusted;
    bool trusted_sound = false;
    std::unordered_map<std::string, VerifiedFile> up_to_date;
    // What the verification pass found whole, by key; the record names these and what the
    // plan found of launcher entries.
    std::unordered_map<std::string, VerifiedFile> verified;
    HashTally read;
    // What this run installed, made durable together before version.json is written.
    platform::DurableBatch durable;
    bool flush_failed = false;
    // The clients downloads run on, several at once; opened when the first file is fetched.
    std::vector<platform::HttpClient> connections;
    platform::ClientProfile profile;
    // Installed files cut into chunks, where patches find what they need not fetch, and the
    // clients their chunk requests borrow; both made when a planned file has a chunk list.
    transfer::SeedIndex seeds;
    std::unique_ptr<transfer::ClientPool> chunk_clients;
    // The manifest as the server sent it, kept with version.json for the next start's question.
    std::optional<KeptManifest> keep_manifest;
};

bool has_failed(const WorkerRun& run, std::string_view name);
// Adds what was read to the run's counts on the shared record.
void count_hashed(WorkerRun& run, const HashTally& read);
std::size_t planned_count(const WorkerRun& run);
float download_progress(std::size_t done, std::size_t total);

// Downloading (worker_downloads.cpp): what is fetched is said first, then game files and
// the launcher are fetched, and what fails verification afterwards is fetched once more.
void announce_downloads(WorkerRun& run, const UpdateConfig& config);
void download_game_files(WorkerRun& run);
void download_launcher(WorkerRun& run);
void verify_and_repair(WorkerRun& run);

// Tidying the installation (worker_tidying.cpp).
void retire_deleted_files(const WorkerRun& run);
void sweep_stale_packed_data(const WorkerRun& run);
void sweep_leftover_partials(const WorkerRun& run);

} // namespace vxr::update
