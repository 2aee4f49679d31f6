#pragma once
// One file from the update server onto the disk: up to three attempts, the body streamed
// into a partial file beside the destination while it is hashed, and only a verified file
// renamed over the destination. Every step is narrated on standard error. A server that
// sheds load (503, 429) is waited for as it asks, without using up the attempts.
//
// Nothing is followed below the installation directory: a symbolic link at a directory on
// the way fails the entry, a link at the destination is replaced. A body longer than the
// manifest says is cut off; an attempt that breaks off keeps its partial file (named after
// the expected digest), and the next attempt, or the next run, asks only for the rest.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "transfer/narration.hpp"

namespace vxr::transfer {

inline constexpr int kDownloadAttempts = 3;

// "MB" in every message is bytes / 1,048,576.
inline constexpr double kMiB = 1048576.0;
inline double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / kMiB;
}

class SeedIndex;
class ServerBackoff;
class TransferGate;

struct DownloadOptions {
    // The pause before an attempt after a failure, and the first step of the wait for a
    // server that refuses everything without saying for how long.
    std::chrono::milliseconds retry_pause = std::chrono::seconds(2);
    // Shared by every download to the same servers, so that they wait for a server that
    // sheds load together; without one, the call keeps its own.
    ServerBackoff* backoff = nullptr;
    // When set, an installed file is renamed into place without a flush of its own and its
    // folder's file system is added here, for the caller to flush once for every file it
    // installs. Without one, each file and its rename are flushed before the call returns.
    platform::DurableBatch* durable = nullptr;
    // The player's pause and speed limit, shared by every transfer of the run. A download
    // stopped by the pause keeps its partial file, waits, and continues from it without
    // using up an attempt.
    TransferGate* gate = nullptr;
    // The installed files patches draw chunks from: downloads run side by side let go of
    // the old version of each file they install, so its room comes back at the rename.
    SeedIndex* seeds = nullptr;
};

// What to fetch and where it lands: `relative` below `install_dir`, which nothing written
// here may leave.
struct DownloadTarget {
    std::filesystem::path install_dir;
    std::filesystem::path relative;
    std::string hash;       // the manifest's SHA-256
    std::uint64_t size = 0; // the manifest's size: no more is read
};

// The partial file of a download: hidden, beside the destination, named after the file and
// the digest it must end with, so that a later run knows what it holds.
std::string partial_file_name(std::string_view file_name, std::string_view hash);
// Whether a name is one of ours: a partial file, its validator, or a record's temporary.
bool is_partial_file_name(std::string_view file_name);

// Files that must be executable once written: the client, the launcher, the diagnostic
// tool and every staged "*.update" executable.
bool is_executable_name(std::string_view file_name);

// What a download installed: the digest of the bytes it wrote, computed from the very
// buffers that were written, and the identity of the file that holds them, so that a later
// look can tell that file is still exactly those bytes without reading it again.
struct InstalledFile {
    std::string digest;
    platform::FileIdentity identity;
};

// Errors: "Network error: {e}", "HTTP {status}", "Read error after 3 attempts",
// "Hash mismatch after 3 attempts", "Size mismatch: expected {n} bytes",
// "Failed to create dir: {e}", "Failed to create {dest}: {e}" and "Failed to write {dest}:
// {e}". Only the `status` text of `update_status` is written.
Result<InstalledFile> download_file(platform::HttpClient& client, const std::string& url,
                                    const DownloadTarget& target, StatusBoard& update_status,
                                    const std::string& name, const DownloadOptions& options = {});

// The same, telling its lines and captions to `narrator`, for downloads that run beside
// others.
Result<InstalledFile> download_file(platform::HttpClient& client, const std::string& url,
                                    const DownloadTarget& target, const Narrator& narrator,
                                    const std::string& name, const DownloadOptions& options);

// The two parts of download_file, for a caller that tries another way first: the lines that
// start a download, and the download without them.
void announce_download(const Narrator& narrator, const std::string& name,
                       const DownloadTarget& target);
Result<InstalledFile> fetch_whole_file(platform::HttpClient& client, const std::string& url,
                                       const DownloadTarget& target, const Narrator& narrator,
                                       const std::string& name, const DownloadOptions& options);

class Landing;
// Makes a partial file whose digest is the target's the destination, as a download does:
// executable when its name says so, renamed into place, flushed alone or added to `durable`,
// and said ("  OK: …").
Result<InstalledFile> install_landed(Landing& landing, const DownloadTarget& target,
                                     const Narrator& narrator, const std::string& name,
                                     platform::DurableBatch* durable, std::string digest);

} // namespace vxr::transfer
