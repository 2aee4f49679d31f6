#pragma once
// The names the launcher keeps for itself in an installation: its records, its lock, its own
// executable and what replaces it. A release names files relative to the installation, so
// without this list it could overwrite or retire what the launcher relies on (keys.json
// holds the rollback floor's exceptions); no manifest key may take one of these names (see
// names_own_file in manifest.hpp). Partial files are ours in every folder, by their form
// (transfer::is_partial_file_name).

#include <array>
#include <string_view>

#include "platform/install_lock.hpp"

namespace vxr::update {

inline constexpr std::string_view kVersionRecord = "version.json";
inline constexpr std::string_view kKeysRecord = "keys.json";
// What the launcher verified, so that a start reads only what changed (verified_record.hpp).
inline constexpr std::string_view kVerifiedRecord = "verified-files.bin";
// The signed manifest of the installed release as the server sent it, and what the server
// said identifies it (kept_manifest.hpp).
inline constexpr std::string_view kKeptManifest = "release-manifest.json";
inline constexpr std::string_view kKeptValidators = "release-manifest.validators";
// The launcher is always fetched under this name and staged beside the running one; the
// update script swaps them and keeps the one it replaced.
inline constexpr std::string_view kLauncherName = "vxr-launcher";
inline constexpr std::string_view kStagedLauncher = "vxr-launcher.update";
inline constexpr std::string_view kOldLauncher = "vxr-launcher.old";
inline constexpr std::string_view kUpdateScript = "update_launcher.sh";

// At the top of the installation. Add every record the launcher comes to keep there.
inline constexpr std::array kOwnNames{kVersionRecord, kKeysRecord,     kVerifiedRecord,
                                      kKeptManifest,  kKeptValidators, platform::kInstallLockFile,
                                      kLauncherName,  kStagedLauncher, kOldLauncher,
                                      kUpdateScript};

} // namespace vxr::update
