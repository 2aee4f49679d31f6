#include "update/manifest_fetch.hpp"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "update/installed_files.hpp"
#include "update/signature.hpp"
#include "update/worker_rules.hpp"
#include "update/worker_run.hpp"

namespace vxr::update {

using platform::log_line;

namespace {

// The most a manifest may take: a 200,000-entry release needs about 44 MB, so this leaves
// room to grow while refusing a body that would only cost memory before it is judged.
constexpr std::size_t kMaxManifestBytes = std::size_t{64} * 1024 * 1024;
// version.json is a manifest we wrote ourselves.
constexpr std::size_t kMaxRecordBytes = kMaxManifestBytes;
// A server that sheds load is asked again for one document (the manifest, a key document) at
// most this often, and for no longer than this, before the run goes on without it: the player
// is looking at "Checking for updates...".
constexpr int kMostManifestSheds = 8;
constexpr std::chrono::seconds kManifestPatience{60};

// A signed manifest past its expiry, or older than the installed release, is refused like a
// forged one: a server that replays an old release cannot take the installation back, nor
// one that keeps serving the same release hide that updates stopped, without a word.
Result<Manifest> judge_manifest(std::string_view body, const ManifestRules& rules) {
    auto verified = TRY(verify_manifest(body, rules.keys, rules.unsigned_manifests));
    if (auto refusal = expiry_refusal(verified, std::chrono::system_clock::now()))
        return fail(std::move(*refusal));
    if (!is_not_older(verified, rules.floor))
        return fail("Manifest is older than the installed release");
    return verified;
}

} // namespace

std::string response_text(const platform::HttpResponse& response) {
    std::string text = platform::body_text(response);
    if (text.starts_with("\xEF\xBB\xBF"))
        text.erase(0, 3);
    return text;
}

std::optional<std::string> installed_build_time(const std::filesystem::path& install_dir) {
    auto bytes = read_installed(install_dir, kVersionRecord, kMaxRecordBytes);
    if (!bytes)
        return std::nullopt;
    auto recorded = parse_manifest(*bytes);
    if (!recorded)
        return std::nullopt;
    return std::move(recorded->build_time);
}

// The run's back-off is the one its downloads share, so they start where this one left the
// server.
Result<platform::HttpResponse> send_when_served(platform::HttpClient& client,
                                                transfer::ServerBackoff& backoff,
                                                const std::string& url, std::size_t max_body) {
    const std::string server = transfer::server_of(url);
    const auto first_shed = transfer::ServerBackoff::Clock::now();
    for (int shed = 0;; ++shed) {
        transfer::ServerBackoff::Pass pass = backoff.enter(server);
        // The server may compress a document for the way. libcurl decodes it before the body
        // is handed over, so the cap counts the decoded bytes and a signature is checked over
        // the document as it was signed, whatever coding carried it.
        auto response = client.send(platform::document_get(url), max_body);
        if (!response || !transfer::is_shedding(response->status)) {
            if (response) // a connection that failed is no sign that the server recovered
                pass.served();
            return response;
        }
        std::optional<std::chrono::milliseconds> asked;
        if (auto value = platform::find_header(response->headers, "Retry-After"))
            asked = transfer::retry_after_wait(*value, std::chrono::system_clock::now());
        const bool patient = pass.shed(asked);
        if (!patient || shed + 1 >= kMostManifestSheds ||
            transfer::ServerBackoff::Clock::now() - first_shed >= kManifestPatience)
            return response;
        log_line(fmt::format("[LAUNCHER] {} is shedding load (HTTP {}); asking again", url,
                             platform::status_text(response->status)));
    }
}

std::optional<std::string> fetch_manifest_text(platform::HttpClient& client,
                                               transfer::ServerBackoff& backoff,
                                               const std::string& base) {
    const std::string url = base + "/manifest.json";
    auto response = send_when_served(client, backoff, url, kMaxManifestBytes);
    if (!response || !platform::is_success(response->status)) {
        const std::string why =
            response ? "HTTP " + platform::status_text(response->status) : response.error();
        log_line(fmt::format("[LAUNCHER] Manifest not available from {}: {}", url, why));
        return std::nullopt;
    }
    return response_text(*response);
}

std::optional<Manifest> judge_fetched_manifest(std::string_view text, const ManifestRules& rules,
                                               const std::string& base, ManifestSource source) {
    auto verified = judge_manifest(text, rules);
    if (verified)
        return std::move(*verified);
    std::string why = std::move(verified.error());
    // A key the chain could not be followed to is not a forger's key: the server only failed
    // to say which keys are in force. The manifest is refused all the same.
    if (rules.unconfirmed_keys && why == kSignatureMismatch)
        why = fmt::format("Manifest signature not verified: it is signed by none of the keys "
                          "confirmed so far, and {}",
                          *rules.unconfirmed_keys);
    if (source == ManifestSource::First)
        log_line(fmt::format("[LAUNCHER] Manifest verification error: {}", why));
    else
        log_line(fmt::format("[LAUNCHER] Manifest from {}/manifest.json refused: {}", base, why));
    return std::nullopt;
}

} // namespace vxr::update
