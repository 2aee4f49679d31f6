#pragma once
// One file from the update server onto the disk: up to three attempts, the body streamed
// into a temporary file beside the destination while it is hashed, and only a verified file
// renamed over the destination. Every step is narrated on standard error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/http.hpp"
#include "platform/result.hpp"
#include "update/update_status.hpp"

namespace vxr::update {

inline constexpr int kDownloadAttempts = 3;

// "MB" in every message is bytes / 1,048,576.
inline constexpr double kMiB = 1048576.0;
inline double megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / kMiB;
}

struct DownloadOptions {
    std::chrono::milliseconds retry_pause = std::chrono::seconds(2);
};

// Errors: "Network error: {e}", "HTTP {status}", "Read error after 3 attempts",
// "Hash mismatch after 3 attempts", "Failed to create dir: {e}", "Failed to create {dest}: {e}"
// and "Failed to write {dest}: {e}". Only the `status` text of `update_status` is written.
Result<Unit> download_file(platform::HttpClient& client, const std::string& url,
                           const std::filesystem::path& dest, const std::string& expected_hash,
                           UpdateStatus& update_status, const std::string& name,
                           const DownloadOptions& options = {});

} // namespace vxr::update
