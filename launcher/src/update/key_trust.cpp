#include "update/key_trust.hpp"

#include <sys/stat.h>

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

// Documents followed beyond what keys.json holds. Only growth beyond a whole record is a
// rotation: beyond a lost one it is the same chain followed again.
bool grew(const KeyTrust& trust) {
    return trust.trusted.chain.size() > trust.remembered;
}

bool rotated(const KeyTrust& trust) {
    return trust.record_whole && grew(trust);
}

bool something_at(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

KeyTrust load_key_trust(const std::filesystem::path& install_dir,
                        const Ed25519PublicKey& compiled_key) {
    KeyTrust trust{compiled_trust(compiled_key), 0, true, std::nullopt};
    auto bytes = read_installed(install_dir, kKeysRecord, kMaxKeysRecordBytes);
    if (!bytes) {
        // Something there that cannot be read (a link, a folder) is no record to build on.
        if (something_at(install_dir / kKeysRecord)) {
            trust.record_whole = false;
            log_line(fmt::format("[LAUNCHER] Ignoring {}: it cannot be read", kKeysRecord));
        }
        return trust;
    }
    auto record = parse_trust_record(*bytes);
    if (!record) {
        trust.record_whole = false;
        log_line(fmt::format("[LAUNCHER] Ignoring {}: {}", kKeysRecord, record.error()));
        return trust;
    }
    Replayed replayed = replay_chain(compiled_key, record->chain);
    trust.trusted = std::move(replayed.trusted);
    trust.remembered = trust.trusted.chain.size();
    if (replayed.stopped) {
        log_line(fmt::format("[LAUNCHER] {} holds keys only up to document {}: {}", kKeysRecord,
                             trust.trusted.version, *replayed.stopped));
        trust.record_whole = false; // and its floor, set aside by whoever wrote it, with it
        return trust;
    }
    trust.set_aside_build_time = std::move(record->set_aside_build_time);
    return trust;
}

std::optional<std::string> walk_key_chain(platform::HttpClient& client,
                                          transfer::ServerBackoff& backoff, const std::string& base,
                                          KeyTrust& trust) {
    for (;;) {
        const std::uint64_t next = trust.trusted.version + 1;
        const std::string url = fmt::format("{}/keys/{}.json", base, next);
        auto response = send_when_served(client, backoff, url, kMaxKeyDocumentBytes);
        if (response && (response->status == 404 || response->status == 410))
            return std::nullopt; // the newest document is in force
        if (!response || !platform::is_success(response->status)) {
            const std::string why =
                response ? "HTTP " + platform::status_text(response->status) : response.error();
            log_line(fmt::format("[LAUNCHER] Key document not available from {}: {}", url, why));
            return fmt::format("key document {} could not be fetched ({})", next, why);
        }
        if (auto followed = follow_link(trust.trusted, response_text(*response)); !followed) {
            log_line(fmt::format("[LAUNCHER] Key rotation refused: {}", followed.error()));
            return std::nullopt;
        }
        log_line(
            fmt::format("[LAUNCHER] Manifest keys rotated to document {}", trust.trusted.version));
    }
}

ManifestRules manifest_rules(const KeyTrust& trust, UnsignedManifests unsigned_manifests,
                             const std::optional<std::string>& installed_build_time) {
    ManifestRules rules{trust.trusted.keys, unsigned_manifests, installed_build_time};
    if (rotated(trust) ||
        (installed_build_time && installed_build_time == trust.set_aside_build_time))
        rules.floor.reset();
    return rules;
}

void remember_key_trust(const std::filesystem::path& install_dir, const KeyTrust& trust,
                        const std::optional<std::string>& installed_build_time) {
    if (!grew(trust))
        return;
    // A record rebuilt from the compiled key sets nothing aside: it was no rotation.
    const TrustRecord record{trust.trusted.chain,
                             rotated(trust) ? installed_build_time : std::nullopt};
    if (auto written =
            platform::write_file_durably(install_dir / kKeysRecord, trust_record_json(record));
        !written)
        log_line(fmt::format("[LAUNCHER] Could not save {}: {}", kKeysRecord, written.error()));
}

} // namespace vxr::update
