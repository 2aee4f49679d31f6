#pragma once
// The update worker: the first thread the launcher starts. It fetches news and the signed
// manifest, downloads what differs, stages a new launcher, deletes what the manifest
// retires, verifies and repairs, and records the applied manifest as version.json. It
// reports only through the shared UpdateStatus and lines on standard error, and always
// leaves `ready` set.

#include "transfer/download.hpp"
#include "transfer/transfer_gate.hpp"
#include "update/update_config.hpp"
#include "update/update_status.hpp"
#include "update/worker_rules.hpp"

namespace vxr::update {

// The player's pause and speed limit over the run's transfers (WorkerOptions::download.gate).
using TransferGate = transfer::TransferGate;

// For the headless tool and the tests: the pause between download attempts, and the
// client's time-outs and stall detection.
struct WorkerOptions {
    transfer::DownloadOptions download;
    platform::ClientProfile profile = platform::kUpdateProfile;
};

// How a run ended. Each ending leaves its own final record, always with `ready` set:
enum class UpdateOutcome {
    Ready,           // nothing to update, or everything updated: "Ready to play!"
    RestartRequired, // a new launcher is staged: "Restart required to complete update"
    FilesFailed,     // some files stay out of date until the next launch; `error` names them
    Offline,         // no client or no manifest: "Ready to play (offline)"
    NoSpace,         // the disk lacks room for the update: "Not enough disk space: …"
    NoInstallDir,    // the installation directory is unknown: "Error: {error}"
};

// The whole run, top to bottom.
[[nodiscard]] UpdateOutcome run_update_worker(UpdateStatusHandle update_status, UpdateConfig config,
                                              const WorkerOptions& options);

// The launcher's thread body: the same run, whose ending the UI reads from the record.
void run_update_worker(UpdateStatusHandle update_status, UpdateConfig config);

} // namespace vxr::update
