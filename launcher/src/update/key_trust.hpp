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
    // Whether keys.json was read and followed to its end. An installation whose chain never
    // grew past the compiled key has no record, and that counts as whole. A record that is
    // there but cannot be read or replayed (damaged, tampered with, another program's file
    // under its name) does not: what the installation had accepted is then unknown, so
    // nothing followed from the compiled key counts as a rotation, and its floor stays.
    bool record_whole = true;
    std::optional<std::string> set_aside_build_time;
};

// keys.json read without following links; a missing, damaged or tampered record trusts the
// compiled key, or the part of the chain that still links, and says so.
KeyTrust load_key_trust(const std::filesystem::path& install_dir,
                        const Ed25519PublicKey& compiled_key);

// Asks `{base}/keys/{n}.json` for each next document, again while the server sheds load (as
// the manifest is asked for), and follows it while it links. A 404 ends the chain quietly,
// and so does a document that does not link, with a line. A document that could not be fetched
// at all ends the walk with a line, the keys in force stay, and why is returned: a manifest
// signed by a later key is then unconfirmed rather than forged.
std::optional<std::string> walk_key_chain(platform::HttpClient& client,
                                          transfer::ServerBackoff& backoff, const std::string& base,
                                          KeyTrust& trust);

// The keys in force, and the floor: the installed release, unless the chain grew in this run
// beyond a whole record or the release is the one a rotation set aside.
ManifestRules manifest_rules(const KeyTrust& trust, UnsignedManifests unsigned_manifests,
                             const std::optional<std::string>& installed_build_time);

// Writes keys.json durably when the chain grew; a rotation sets the installed release aside.
void remember_key_trust(const std::filesystem::path& install_dir, const KeyTrust& trust,
                        const std::optional<std::string>& installed_build_time);

} // namespace vxr::update
