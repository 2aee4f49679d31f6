#pragma once
// Asking the update server for the manifest: again while the server sheds load, then judged
// (signature, and no older than the installed release), from the first address and then
// the fallback.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "transfer/server_backoff.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "update/update_config.hpp"

namespace vxr::update {

enum class ManifestSource { First, Fallback };

// A body read as text: a leading UTF-8 byte order mark (as some editors save files) marks
// the encoding and is not part of the text, so the manifest still parses as JSON.
std::string response_text(const platform::HttpResponse& response);

// The release version.json records, if it names a time; a missing or damaged record accepts
// any release.
std::optional<std::string> installed_build_time(const std::filesystem::path& install_dir);

// How a manifest is judged: the keys that may have signed it, what an unsigned one means, and
// the build_time of the release it must not be older than.
struct ManifestRules {
    std::vector<Ed25519PublicKey> keys;
    UnsignedManifests unsigned_manifests = UnsignedManifests::Refuse;
    std::optional<std::string> floor;
};

// Every address tried says why it gave no manifest, so an operator (and vxr-update's
// caller) can tell a refused manifest from an unreachable or failing server.
std::optional<Manifest> fetch_manifest(platform::HttpClient& client,
                                       transfer::ServerBackoff& backoff, const std::string& base,
                                       const ManifestRules& rules, ManifestSource source);

} // namespace vxr::update
