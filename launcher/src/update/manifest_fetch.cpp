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
                                                const std::string& url, std::size_t max_body,
                                                const std::vector<platform::Header>& headers) {
    platform::HttpRequest request = platform::document_get(url);
    request.headers = headers;
    const std::string server = transfer::server_of(url);
    const auto first_shed = transfer::ServerBackoff::Clock::now();
    for (int shed = 0;; ++shed) {
        transfer::ServerBackoff::Pass pass = backoff.enter(server);
        // The server may compress a document for the way. libcurl decodes it before the body
        // is handed over, so the cap counts the decoded bytes and a signature is checked over
        // the document as it was signed, whatever coding carried it.
        auto response = client.send(request, max_body);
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

void KeptCopy::drop(std::string_view why) {
    log_line(fmt::format("[LAUNCHER] Dropping the kept manifest: {}", why));
    if (may_remove)
        drop_kept_manifest(install_dir);
    record.reset();
}

KeptCopy load_kept_copy(const std::filesystem::path& install_dir, bool may_remove) {
    KeptCopy kept{install_dir, std::nullopt, may_remove};
    auto record = read_kept_validators(install_dir);
    if (!record)
        kept.drop(record.error());
    else
        kept.record = std::move(*record);
    return kept;
}

namespace {

// Why a 304 is no answer to use, if it is not: it must answer validators this request sent
// (a server that says "unchanged" to a question never asked could hold back any release),
// and it has no body, so one that declares one is not a server to trust with the question.
std::optional<std::string> bad_not_modified(const platform::HttpResponse& response,
                                            const std::vector<platform::Header>& sent) {
    if (sent.empty())
        return "HTTP 304 Not Modified to a request that sent no validators";
    const auto length = response.header("Content-Length");
    if (!response.body.empty() || (length && *length != "0") ||
        response.header("Transfer-Encoding"))
        return "HTTP 304 Not Modified with a body";
    return std::nullopt;
}

// The kept bytes decoded as the answer that brought them was.
std::string kept_text(const KeptManifest& kept) {
    platform::HttpResponse response;
    response.status = 200;
    response.body = kept.bytes;
    if (kept.validators.content_type)
        response.headers.emplace_back("Content-Type", *kept.validators.content_type);
    return response_text(response);
}

// A key the chain could not be followed to is not a forger's key: the server only failed
// to say which keys are in force. The manifest is refused all the same.
std::string refusal(std::string why, const ManifestRules& rules) {
    if (rules.unconfirmed_keys && why == kSignatureMismatch)
        return fmt::format("Manifest signature not verified: it is signed by none of the keys "
                           "confirmed so far, and {}",
                           *rules.unconfirmed_keys);
    return why;
}

} // namespace

std::optional<FetchedManifest> fetch_manifest(ManifestAsk& ask, const std::string& base) {
    const std::string url = base + "/manifest.json";
    const std::vector<platform::Header> conditions =
        ask.kept.record ? conditional_headers(ask.kept.record->validators, url)
                        : std::vector<platform::Header>();
    auto response = send_when_served(ask.client, ask.backoff, url, kMaxManifestBytes, conditions);
    std::optional<std::string> why;
    if (!response)
        why = response.error();
    else if (response->status == 304)
        why = bad_not_modified(*response, conditions);
    else if (!platform::is_success(response->status))
        why = "HTTP " + platform::status_text(response->status);
    if (why) {
        log_line(fmt::format("[LAUNCHER] Manifest not available from {}: {}", url, *why));
        return std::nullopt;
    }
    if (response->status == 304) {
        auto kept = read_kept_manifest(ask.kept.install_dir, *ask.kept.record, kMaxManifestBytes);
        if (!kept) {
            ask.kept.drop(kept.error());
            return fetch_manifest(ask, base); // whole this time: nothing is kept to ask with
        }
        log_line("[LAUNCHER] Manifest unchanged on the server (HTTP 304); using the kept copy");
        std::string text = kept_text(*kept);
        return FetchedManifest{std::move(text), std::move(*kept), true};
    }
    std::optional<KeptManifest> keep;
    if (auto validators = validators_of(*response, url))
        keep = KeptManifest{std::move(*validators), response->body};
    return FetchedManifest{response_text(*response), std::move(keep), false};
}

std::optional<AcceptedManifest> judge_fetched_manifest(ManifestAsk& ask, FetchedManifest fetched,
                                                       const ManifestRules& rules,
                                                       const std::string& base,
                                                       ManifestSource source) {
    auto verified = judge_manifest(fetched.text, rules);
    if (verified)
        return AcceptedManifest{std::move(*verified), std::move(fetched.keep)};
    const std::string why = refusal(std::move(verified.error()), rules);
    if (fetched.reused) {
        // The server may hold another document than the copy its validators matched (one
        // re-signed at the same size within the same second): its own answer decides.
        ask.kept.drop(why);
        auto whole = fetch_manifest(ask, base);
        if (!whole)
            return std::nullopt;
        return judge_fetched_manifest(ask, std::move(*whole), rules, base, source);
    }
    if (source == ManifestSource::First)
        log_line(fmt::format("[LAUNCHER] Manifest verification error: {}", why));
    else
        log_line(fmt::format("[LAUNCHER] Manifest from {}/manifest.json refused: {}", base, why));
    return std::nullopt;
}

void keep_installed_manifest(const std::filesystem::path& install_dir,
                             const std::optional<KeptManifest>& keep) {
    if (!keep) {
        drop_kept_manifest(install_dir);
        return;
    }
    if (auto kept = keep_manifest(install_dir, *keep); !kept)
        log_line(fmt::format("[LAUNCHER] Could not keep the manifest for the next start: {}",
                             kept.error()));
}

} // namespace vxr::update
