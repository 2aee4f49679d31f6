#pragma once
// The update worker: the first thread the launcher starts. It fetches news and the signed
// manifest, downloads what differs, stages a new launcher, deletes what the manifest
// retires, verifies and repairs, and records the applied manifest as version.json. It
// reports only through the shared UpdateStatus and lines on standard error, and always
// leaves `ready` set.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "update/download.hpp"
#include "update/update_config.hpp"
#include "update/update_status.hpp"

namespace vxr::update {

// For the headless tool and the tests: the pause between download attempts.
struct WorkerOptions {
    DownloadOptions download;
};

// How a run ended. Each ending leaves its own final record, always with `ready` set:
enum class UpdateOutcome {
    Ready,           // nothing to update, or everything updated: "Ready to play!"
    RestartRequired, // a new launcher is staged: "Restart required to complete update"
    FilesFailed,     // some files stay out of date until the next launch; `error` names them
    Offline,         // no client or no manifest: "Ready to play (offline)"
    NoInstallDir,    // the installation directory is unknown: "Error: {error}"
};

// The whole run, top to bottom.
[[nodiscard]] UpdateOutcome run_update_worker(UpdateStatusHandle update_status, UpdateConfig config,
                                              const WorkerOptions& options);

// The launcher's thread body: the same run, whose ending the UI reads from the record.
void run_update_worker(UpdateStatusHandle update_status, UpdateConfig config);

// The news text split into lines: each ends at "\n" (a "\r" before it is dropped); a final
// line end does not start an empty line.
std::vector<std::string> split_news_lines(std::string_view text);

// ["a", "b\"c"]: each name quoted, with quotation marks, backslashes and control characters
// escaped.
std::string bracketed_names(const std::vector<std::string>& names);

// The last component of a key, as valid UTF-8; the whole key when it has none.
std::string display_name(std::string_view key);

// VXR_DEV present (even empty), the directory named debug, release or packed, or forced.
bool is_dev_mode(const std::filesystem::path& install_dir, bool forced);

} // namespace vxr::update
