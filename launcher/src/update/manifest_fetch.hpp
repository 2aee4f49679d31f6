#pragma once
// Asking the update server for the manifest: again while the server sheds load, then judged
// (signature, and no older than the installed release), from the first address and then
// the fallback. An address that named the installed release's manifest with validators is
// asked whether it changed; a 304 reuses the kept copy, judged as if just fetched.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "transfer/server_backoff.hpp"
#include "update/kept_manifest.hpp"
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

// A GET of `url` (with `headers` besides the document's own), sent again as long as the
// server says while it sheds load (each time with the line "[LAUNCHER] {url} is shedding
// load (...); asking again"): a server that is busy for the first seconds of a release must
// not send every player offline, nor on to the fallback, when a short wait would have brought
// the update. `backoff` is the run's, shared with its downloads. The last answer is returned,
// shed or not, once the server has been waited for long enough.
Result<platform::HttpResponse> send_when_served(platform::HttpClient& client,
                                                transfer::ServerBackoff& backoff,
                                                const std::string& url, std::size_t max_body,
                                                const std::vector<platform::Header>& headers = {});

// The kept copy as one run sees it: its record, until it is dropped. Development mode writes
// nothing into the installation, so there a dropped copy is only left unused.
struct KeptCopy {
    std::filesystem::path install_dir;
    std::optional<ValidatorsRecord> record;
    bool may_remove = true;

    // Says why (one line), removes the copy and asks without it from now on.
    void drop(std::string_view why);
};

// The kept record of `install_dir`; a damaged one is dropped at once.
KeptCopy load_kept_copy(const std::filesystem::path& install_dir, bool may_remove);

// What a run asks the manifest with.
struct ManifestAsk {
    platform::HttpClient& client;
    transfer::ServerBackoff& backoff;
    KeptCopy kept;
};

// What one address gave: the text to judge and, when the server named it with validators,
// what to keep of it once the release is recorded.
struct FetchedManifest {
    std::string text;
    std::optional<KeptManifest> keep;
    bool reused = false; // the server said the kept copy is current (304)
};

// `{base}/manifest.json`, or the kept copy when the server answers 304 to the validators it
// gave for that address. Every address tried says why it gave no manifest, so an operator
// (and vxr-update's caller) can tell a refused manifest from an unreachable or failing
// server; a 304 to a request that sent no validators, or one that declares a body, is such a
// failing answer, never a reason to use what is kept. A kept copy that cannot be read back
// whole is dropped and the manifest asked for once more, whole.
std::optional<FetchedManifest> fetch_manifest(ManifestAsk& ask, const std::string& base);

// The manifest fetched from `base`, if `rules` accept it, with what to keep of it; otherwise a
// line says why. A kept copy they refuse is dropped and the manifest fetched whole and judged
// in its place, so keeping it never changes which release is accepted.
struct AcceptedManifest {
    Manifest manifest;
    std::optional<KeptManifest> keep;
};
std::optional<AcceptedManifest> judge_fetched_manifest(ManifestAsk& ask, FetchedManifest fetched,
                                                       const ManifestRules& rules,
                                                       const std::string& base,
                                                       ManifestSource source);

// After the release is recorded: keeps its manifest, or drops a copy of another release when
// the server gave nothing to keep. A copy that cannot be written only costs a whole fetch.
void keep_installed_manifest(const std::filesystem::path& install_dir,
                             const std::optional<KeptManifest>& keep);

} // namespace vxr::update
