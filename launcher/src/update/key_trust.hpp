#pragma once
// The keys an update run trusts: the installation's remembered chain, followed again from the
// compiled key, then on along the server's chain; the rollback floor that goes with them; and
// the chain remembered for the next start.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/http.hpp"
#include "update/key_chain.hpp"
#include "update/manifest_fetch.hpp"

namespace vxr::update {

struct KeyTrust {
    TrustedKeys trusted;
    std::size_t remembered = 0; // documents of the chain that keys.json already holds
    std::optional<std::string> set_aside_build_time;
};

// keys.json read without following links; a missing, damaged or tampered record trusts the
// compiled key, or the part of the chain that still links, and says so.
KeyTrust load_key_trust(const std::filesystem::path& install_dir,
                        const Ed25519PublicKey& compiled_key);

// Asks `{base}/keys/{n}.json` for each next document and follows it while it links. A 404
// ends the chain quietly; any other failure ends the walk with a line that says why, and the
// keys in force stay.
void walk_key_chain(platform::HttpClient& client, const std::string& base, KeyTrust& trust);

// The keys in force, and the floor: the installed release, unless the chain grew in this run
// or the release is the one a rotation set aside.
ManifestRules manifest_rules(const KeyTrust& trust, UnsignedManifests unsigned_manifests,
                             const std::optional<std::string>& installed_build_time);

// Writes keys.json durably when the chain grew, setting the installed release aside.
void remember_key_trust(const std::filesystem::path& install_dir, const KeyTrust& trust,
                        const std::optional<std::string>& installed_build_time);

} // namespace vxr::update
