#pragma once
// Asking the update server for the manifest: again while the server sheds load, then judged
// (signature, and no older than the installed release), from the first address and then
// the fallback.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
    // Why later keys may be in force that could not be confirmed (a key document the server
    // did not give): a signature by none of `keys` is then no sign of tampering.
    std::optional<std::string> unconfirmed_keys;
};

// A GET of `url`, sent again as long as the server says while it sheds load (each time with
// the line "[LAUNCHER] {url} is shedding load (...); asking again"): a server that is busy
// for the first seconds of a release must not send every player offline, nor on to the
// fallback, when a short wait would have brought the update. `backoff` is the run's, shared
// with its downloads. The last answer is returned, shed or not, once the server has been
// waited for long enough.
Result<platform::HttpResponse> send_when_served(platform::HttpClient& client,
                                                transfer::ServerBackoff& backoff,
                                                const std::string& url, std::size_t max_body);

// The text of `{base}/manifest.json`. Every address tried says why it gave no manifest, so an
// operator (and vxr-update's caller) can tell a refused manifest from an unreachable or
// failing server.
std::optional<std::string> fetch_manifest_text(platform::HttpClient& client,
                                               transfer::ServerBackoff& backoff,
                                               const std::string& base);

// The manifest fetched from `base`, if `rules` accept it; otherwise a line says why.
std::optional<Manifest> judge_fetched_manifest(std::string_view text, const ManifestRules& rules,
                                               const std::string& base, ManifestSource source);

} // namespace vxr::update
