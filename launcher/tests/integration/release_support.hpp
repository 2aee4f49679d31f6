/*
 * Turns a list of entries into a signed release: manifest_json() hashes and measures each content,
 * then signed_doc() serialises the result and signs it with the Signer's private key. The code
 * under test needs the public_key of that same Signer for the signature to verify.
 */
#pragma once
// Releases for the update tests: entries, a signing key, and the manifest document a
// publisher would sign.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "transfer/digest.hpp"
#include "update/signing.hpp"

namespace vxr::test {

using json = nlohmann::ordered_json;

struct Entry {
    std::string key;
    std::string content;
    std::optional<std::string> platform;
};

struct Signer {
    update::EvpPkeyPtr key = std::move(update::generate_ed25519_key().value());
    // Derived from key, so it must stay declared after it: members are initialised in declaration
    // order.
    update::Ed25519PublicKey public_key = update::raw_public_key(key.get()).value();
};

inline json manifest_json(const std::vector<Entry>& entries,
                          const std::vector<std::string>& deleted = {},
                          std::optional<std::string> base_url = {}) {
    json doc;
    doc["version"] = "1.4.2";
    doc["build_time"] = "2024-05-01T12:00:00Z";
    if (base_url)
        doc["base_url"] = *base_url;
    // Set explicitly so that an empty entry list gives {} and not a missing member.
    doc["files"] = json::object();
    for (const auto& e : entries) {
        json info{{"hash", transfer::sha256_hex(e.content)}, {"size", e.content.size()}};
        if (e.platform)
            info["platform"] = *e.platform;
        doc["files"][e.key] = info;
    }
    doc["deleted_files"] = deleted;
    doc["update_message"] = "Fixes";
    return doc;
}

inline std::string signed_doc(const json& doc, const Signer& signer) {
    return update::sign_manifest_document(doc.dump(), signer.key.get()).value();
}

} // namespace vxr::test
