#pragma once
// Everything the update worker needs to know about its deployment, passed by value so the
// launcher, the headless updater and the tests each give their own.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vxr::update {

enum class UnsignedManifests { Refuse, AcceptWithWarning };

// What a run reads of the installed files: only what the record of verified files cannot
// vouch for, or every byte (the player's "Verify and repair files", the repair after a client
// that did not start, vxr-update --verify), which also renews the record.
enum class Verify { WhatChanged, Everything };

struct UpdateConfig {
    // Absent: the directory of the running executable.
    std::optional<std::filesystem::path> install_dir;
    std::string update_base_url;     // no trailing slash
    std::string update_fallback_url; // no trailing slash
    std::array<std::uint8_t, 32> public_key{};
    UnsignedManifests unsigned_manifests = UnsignedManifests::Refuse;
    // Development mode is also switched on by VXR_DEV and by the directory name.
    bool force_dev_mode = false;
    Verify verify = Verify::WhatChanged;
};

} // namespace vxr::update
