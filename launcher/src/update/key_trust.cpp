#include "update/key_trust.hpp"

#include <fmt/format.h>

#include "platform/durable_file.hpp"
#include "platform/log.hpp"
#include "update/installed_files.hpp"

namespace vxr::update {

using platform::log_line;

namespace {

// Each document of the longest chain followed, written as a JSON string (escaping at most
// doubles a byte).
constexpr std::size_t kMaxKeysRecordBytes = 2 * kMaxKeyDocuments * kMaxKeyDocumentBytes + 4096;

bool grew(const KeyTrust& trust) {
    return trust.trusted.chain.size() > trust.remembered;
}

} // namespace

KeyTrust load_key_trust(const std::filesystem::path& install_dir,
                        const Ed25519PublicKey& compiled_key) {
    KeyTrust trust{compiled_trust(compiled_key), 0, std::nullopt};
    auto bytes = read_installed(install_dir, kKeysRecord, kMaxKeysRecordBytes);
    if (!bytes)
        return trust;
    auto record = parse_trust_record(*bytes);
    if (!record) {
        log_line(fmt::format("[LAUNCHER] Ignoring {}: {}", kKeysRecord, record.error()));
        return trust;
    }
    Replayed replayed = replay_chain(compiled_key, record->chain);
    if (replayed.stopped)
        log_line(fmt::format("[LAUNCHER] {} holds keys only up to document {}: {}", kKeysRecord,
                             replayed.trusted.version, *replayed.stopped));
    trust.trusted = std::move(replayed.trusted);
    trust.remembered = trust.trusted.chain.size();
    trust.set_aside_build_time = std::move(record->set_aside_build_time);
    return trust;
}

void walk_key_chain(platform::HttpClient& client, const std::string& base, KeyTrust& trust) {
    for (;;) {
        const std::string url = fmt::format("{}/keys/{}.json", base, trust.trusted.version + 1);
        auto response = client.send(platform::document_get(url), kMaxKeyDocumentBytes);
        if (response && (response->status == 404 || response->status == 410))
            return; // the newest document is in force
        if (!response || !platform::is_success(response->status)) {
            const std::string why =
                response ? "HTTP " + platform::status_text(response->status) : response.error();
            log_line(fmt::format("[LAUNCHER] Key document not available from {}: {}", url, why));
            return;
        }
        if (auto followed = follow_link(trust.trusted, response_text(*response)); !followed) {
            log_line(fmt::format("[LAUNCHER] Key rotation refused: {}", followed.error()));
            return;
        }
        log_line(
            fmt::format("[LAUNCHER] Manifest keys rotated to document {}", trust.trusted.version));
    }
}

ManifestRules manifest_rules(const KeyTrust& trust, UnsignedManifests unsigned_manifests,
                             const std::optional<std::string>& installed_build_time) {
    ManifestRules rules{trust.trusted.keys, unsigned_manifests, installed_build_time};
    if (grew(trust) || (installed_build_time && installed_build_time == trust.set_aside_build_time))
        rules.floor.reset();
    return rules;
}

void remember_key_trust(const std::filesystem::path& install_dir, const KeyTrust& trust,
                        const std::optional<std::string>& installed_build_time) {
    if (!grew(trust))
        return;
    const TrustRecord record{trust.trusted.chain, installed_build_time};
    if (auto written =
            platform::write_file_durably(install_dir / kKeysRecord, trust_record_json(record));
        !written)
        log_line(fmt::format("[LAUNCHER] Could not save {}: {}", kKeysRecord, written.error()));
}

} // namespace vxr::update
