// The installed release's manifest kept with its validators, over the real worker and a real
// server that honours conditional requests: a second start asks whether the manifest changed
// and, on a 304, judges the kept copy exactly as a manifest just fetched; a copy that is
// refused or damaged is dropped and the manifest fetched whole; a 304 that answers no
// question, or carries a body, is a failed fetch.

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "release_support.hpp"
#include "support/fault_server.hpp"
#include "update/key_chain.hpp"
#include "update/manifest.hpp"
#include "update/update_worker.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Entry;
using test::json;
using test::NotModified;
using test::Route;
using test::SeenRequest;
using test::Signer;

const std::vector<Entry> kRelease = {{"vxr-client", "client v1"}, {"data/config.ini", "config"}};
const std::string kEtag = "\"5f1-6642f1a0\"";
const std::string kLastModified = "Wed, 01 May 2024 12:00:00 GMT";
// The names the kept copy and its record go by in the installation.
const std::string kCopy = "release-manifest.json";
const std::string kCopyRecord = "release-manifest.validators";
const std::string kReused =
    "[LAUNCHER] Manifest unchanged on the server (HTTP 304); using the kept copy";
const std::string kDropped = "[LAUNCHER] Dropping the kept manifest: ";

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// A server at /main and /fallback, each serving the release's files; the manifest is
// published at one of them with validators.
class KeptManifest : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        install = root.path() / "game";
        fs::create_directories(install);
        for (const std::string prefix : {"/main", "/fallback"}) {
            server.route(prefix + "/manifest.json", Route{404, "none"});
            for (const auto& e : kRelease)
                server.route(prefix + "/files/" + download_path(e.key), Route{200, e.content});
        }
    }

    // The release signed by `by` (the compiled key unless said), as published at `prefix`.
    Route release(json doc = test::manifest_json(kRelease), const Signer* by = nullptr) {
        Route r;
        r.body = test::signed_doc(doc, by ? *by : signer);
        r.etag = kEtag;
        r.last_modified = kLastModified;
        r.not_modified = NotModified::WhenValidatorsMatch;
        return r;
    }
    void publish(const std::string& prefix, Route r) {
        served[prefix] = r.body;
        server.route(prefix + "/manifest.json", std::move(r));
    }

    test::WorkerResult run() {
        UpdateConfig c;
        c.install_dir = install;
        c.update_base_url = server.url("/main");
        c.update_fallback_url = server.url("/fallback");
        c.public_key = signer.public_key;
        WorkerOptions options;
        options.download.retry_pause = 0ms;
        seen_before = server.seen_below("/").size();
        return test::run_worker(c, options);
    }

    // What the last run asked below `prefix`.
    std::vector<SeenRequest> asked(const std::string& prefix) {
        auto all = server.seen_below("/");
        std::vector<SeenRequest> out;
        for (std::size_t i = seen_before; i < all.size(); ++i)
            if (all[i].path.starts_with(prefix))
                out.push_back(all[i]);
        return out;
    }

    bool installed() const {
        return std::all_of(kRelease.begin(), kRelease.end(), [&](const Entry& e) {
            return test::read_file(install / e.key) == e.content;
        });
    }

    // The copy the installation keeps, as a regular file holding exactly what `prefix` sent.
    void expect_kept(const std::string& prefix) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / kCopy)));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / kCopyRecord)));
        EXPECT_EQ(test::read_file(install / kCopy), served[prefix]);
    }

    test::TempDir root{"vxr-kept"};
    fs::path install;
    Signer signer;
    test::FaultServer server;
    std::map<std::string, std::string> served;
    std::size_t seen_before = 0;
};

// ---- Reused ----------------------------------------------------------------------------

struct ValidatorsCase {
    std::string label;
    std::string etag;          // empty: the server sends none
    std::string last_modified; // likewise
};

void PrintTo(const ValidatorsCase& c, std::ostream* os) {
    *os << c.label;
}

class KeptManifestValidators : public KeptManifest,
                               public ::testing::WithParamInterface<ValidatorsCase> {};

// Whatever validators the server gave, the next start sends them back, gets a 304 with no
// body, installs nothing and ends ready with the same release, its copy verified again.
TEST_P(KeptManifestValidators, ASecondStartAsksWithThemAndReusesTheKeptCopy) {
    const ValidatorsCase& c = GetParam();
    Route r = release();
    r.etag = c.etag;
    r.last_modified = c.last_modified;
    publish("/main", r);

    auto first = run();
    ASSERT_EQ(first.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(first.lines);
    expect_kept("/main");
    const std::string record = test::read_file(install / "version.json");

    auto second = run();

    EXPECT_EQ(second.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(second.lines);
    EXPECT_EQ(second.final.status, "Ready to play!");
    const auto asks = asked("/main/manifest.json");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].if_none_match, c.etag);
    EXPECT_EQ(asks[0].if_modified_since, c.last_modified);
    EXPECT_EQ(asks[0].status, 304);
    EXPECT_EQ(asks[0].body_bytes_sent, 0u);
    EXPECT_TRUE(asked("/main/files/").empty());
    EXPECT_TRUE(asked("/fallback/").empty());
    EXPECT_TRUE(has_line(second.lines, kReused)) << ::testing::PrintToString(second.lines);
    EXPECT_TRUE(has_line(second.lines, "[LAUNCHER] Manifest signature verified OK"));
    EXPECT_EQ(test::read_file(install / "version.json"), record);
    EXPECT_TRUE(installed());
    expect_kept("/main");
}

INSTANTIATE_TEST_SUITE_P(Cases, KeptManifestValidators,
                         ::testing::Values(ValidatorsCase{"ETagAndLastModified", kEtag,
                                                          kLastModified},
                                           ValidatorsCase{"ETagOnly", kEtag, ""},
                                           ValidatorsCase{"LastModifiedOnly", "", kLastModified}),
                         [](const auto& info) { return info.param.label; });

// A copy from the fallback is asked about only there: the first address never sees its
// validators, and once it serves the manifest again, the copy is its own.
TEST_F(KeptManifest, ValidatorsGoBackOnlyToTheAddressThatGaveThem) {
    publish("/fallback", release());
    ASSERT_EQ(run().outcome, UpdateOutcome::Ready);
    expect_kept("/fallback");

    publish("/main", release());
    auto second = run();

    EXPECT_EQ(second.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(second.lines);
    auto asks = asked("/main/manifest.json");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].if_none_match, "");
    EXPECT_EQ(asks[0].if_modified_since, "");
    EXPECT_EQ(asks[0].status, 200);
    EXPECT_TRUE(asked("/fallback/").empty());

    auto third = run();

    EXPECT_EQ(third.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(third.lines);
    asks = asked("/main/manifest.json");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].if_none_match, kEtag);
    EXPECT_EQ(asks[0].status, 304);
    expect_kept("/main");
}

// ---- Refused ---------------------------------------------------------------------------

struct RefusedCase {
    std::string label;
    // The release the first start installs, and what changes before the second.
    std::function<json()> release;
    std::function<void(const fs::path& install, test::FaultServer& server, const Signer& signer)>
        then;
    std::string why; // the start of why the copy is refused
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

class KeptManifestRefused : public KeptManifest,
                            public ::testing::WithParamInterface<RefusedCase> {};

// A copy the server calls current is judged as if just fetched: refused, it is dropped and
// the manifest fetched whole, which is refused as it always was (then the fallback, then
// offline with what is installed). Keeping it never lets a release in.
TEST_P(KeptManifestRefused, IsDroppedAndTheWholeManifestJudgedAsEver) {
    const RefusedCase& c = GetParam();
    publish("/main", release(c.release()));
    auto first = run();
    ASSERT_EQ(first.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(first.lines);
    ASSERT_TRUE(fs::exists(install / kCopy));
    c.then(install, server, signer);

    auto second = run();

    EXPECT_EQ(second.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(second.lines);
    EXPECT_EQ(second.final.status, "Ready to play (offline)");
    const auto asks = asked("/main/manifest.json");
    ASSERT_EQ(asks.size(), 2u);
    EXPECT_EQ(asks[0].if_none_match, kEtag);
    EXPECT_EQ(asks[0].status, 304);
    EXPECT_EQ(asks[1].if_none_match, "");
    EXPECT_EQ(asks[1].if_modified_since, "");
    EXPECT_EQ(asks[1].status, 200);
    EXPECT_TRUE(has_line(second.lines, kDropped + c.why)) << ::testing::PrintToString(second.lines);
    EXPECT_TRUE(has_line(second.lines, "[LAUNCHER] Manifest verification error: " + c.why))
        << ::testing::PrintToString(second.lines);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / kCopy)));
    EXPECT_TRUE(installed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptManifestRefused,
    ::testing::Values(
        // Expiring a few seconds after the first start accepted it; the second start comes
        // once the clock here has passed that instant.
        RefusedCase{"ExpiredSince",
                    [] {
                        json doc = test::manifest_json(kRelease);
                        doc["expires"] = utc_text(std::chrono::system_clock::now() + 3s);
                        return doc;
                    },
                    [](const fs::path& install, test::FaultServer&, const Signer&) {
                        const Manifest installed =
                            parse_manifest(test::read_file(install / "version.json")).value();
                        while (!expiry_refusal(installed, std::chrono::system_clock::now()))
                            std::this_thread::sleep_for(50ms);
                    },
                    "Manifest expired on "},
        // The key that signed it is rotated out: the next document names another key only.
        RefusedCase{"SigningKeyRotatedOut", [] { return test::manifest_json(kRelease); },
                    [](const fs::path&, test::FaultServer& server, const Signer& signer) {
                        static const Signer next;
                        const std::string doc =
                            make_key_document(2, {next.public_key},
                                              {signer.key.get(), next.key.get()})
                                .value();
                        server.route("/main/keys/2.json", Route{200, doc});
                    },
                    "Manifest signature verification FAILED"},
        // A later release is recorded (its copy never kept): the kept one is older.
        RefusedCase{"OlderThanTheInstalledRelease", [] { return test::manifest_json(kRelease); },
                    [](const fs::path& install, test::FaultServer&, const Signer&) {
                        json later = test::manifest_json(kRelease);
                        later["build_time"] = "2025-01-01T00:00:00Z";
                        test::write_file(
                            install / "version.json",
                            manifest_to_json_pretty(parse_manifest(later.dump()).value()));
                    },
                    "Manifest is older than the installed release"}),
    [](const auto& info) { return info.param.label; });

// ---- Damaged ---------------------------------------------------------------------------

struct DamageCase {
    std::string label;
    std::function<void(const fs::path& install, const fs::path& outside)> damage;
    std::string why;            // the start of why the copy is dropped
    bool asked_with_validators; // the record still named them
};

void PrintTo(const DamageCase& c, std::ostream* os) {
    *os << c.label;
}

class KeptManifestDamaged : public KeptManifest,
                            public ::testing::WithParamInterface<DamageCase> {};

// A copy that cannot be read back whole, by its record, is dropped with a line saying why and
// the manifest fetched whole; the start ends ready, keeping a sound copy again. A link there
// is never followed.
TEST_P(KeptManifestDamaged, IsDroppedAndTheManifestFetchedWhole) {
    const DamageCase& c = GetParam();
    publish("/main", release());
    ASSERT_EQ(run().outcome, UpdateOutcome::Ready);
    ASSERT_TRUE(fs::is_regular_file(install / kCopy));
    const fs::path outside = root.path() / "outside.json";
    c.damage(install, outside);

    auto second = run();

    EXPECT_EQ(second.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(second.lines);
    EXPECT_EQ(second.final.status, "Ready to play!");
    EXPECT_TRUE(has_line(second.lines, kDropped + c.why)) << ::testing::PrintToString(second.lines);
    EXPECT_FALSE(has_line(second.lines, kReused));
    const auto asks = asked("/main/manifest.json");
    ASSERT_EQ(asks.size(), c.asked_with_validators ? 2u : 1u);
    if (c.asked_with_validators) {
        EXPECT_EQ(asks.front().if_none_match, kEtag);
        EXPECT_EQ(asks.front().status, 304);
    }
    EXPECT_EQ(asks.back().if_none_match, "");
    EXPECT_EQ(asks.back().status, 200);
    EXPECT_TRUE(asked("/main/files/").empty());
    EXPECT_TRUE(installed());
    expect_kept("/main");
    if (fs::exists(outside)) {
        EXPECT_EQ(test::read_file(outside), "{\"not\": \"a release\"}");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptManifestDamaged,
    ::testing::Values(DamageCase{"Truncated",
                                 [](const fs::path& install, const fs::path&) {
                                     fs::resize_file(install / kCopy,
                                                     fs::file_size(install / kCopy) / 2);
                                 },
                                 kCopy + " is damaged", true},
                      DamageCase{"ALinkToAnotherFile",
                                 [](const fs::path& install, const fs::path& outside) {
                                     test::write_file(outside, "{\"not\": \"a release\"}");
                                     fs::remove(install / kCopy);
                                     fs::create_symlink(outside, install / kCopy);
                                 },
                                 kCopy + " cannot be read", true},
                      DamageCase{"AFolder",
                                 [](const fs::path& install, const fs::path&) {
                                     fs::remove(install / kCopy);
                                     fs::create_directory(install / kCopy);
                                 },
                                 kCopy + " cannot be read", true},
                      DamageCase{"ItsRecordHasAStrayLine",
                                 [](const fs::path& install, const fs::path&) {
                                     test::write_file(install / kCopyRecord,
                                                      test::read_file(install / kCopyRecord) +
                                                          "stray line\n");
                                 },
                                 kCopyRecord + " is damaged", false}),
    [](const auto& info) { return info.param.label; });

// ---- Bad 304s --------------------------------------------------------------------------

struct BadAnswerCase {
    std::string label;
    bool kept_first; // a first start keeps a copy before the server turns bad
    NotModified answer;
    std::string why;
};

void PrintTo(const BadAnswerCase& c, std::ostream* os) {
    *os << c.label;
}

class KeptManifestBadAnswers : public KeptManifest,
                               public ::testing::WithParamInterface<BadAnswerCase> {};

// "Not modified" to a question never asked, or with a body after it, is a failing answer
// like any other: the fallback gives the manifest, as it would after a 500.
TEST_P(KeptManifestBadAnswers, AreAFailedFetch) {
    const BadAnswerCase& c = GetParam();
    if (c.kept_first) {
        publish("/main", release());
        ASSERT_EQ(run().outcome, UpdateOutcome::Ready);
        ASSERT_TRUE(fs::exists(install / kCopy));
    }
    Route bad = release();
    bad.body = "{\"files\": {}}"; // what a 304 must never stand for
    bad.not_modified = c.answer;
    server.route("/main/manifest.json", bad);
    publish("/fallback", release());

    auto r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    const auto asks = asked("/main/manifest.json");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(asks[0].status, 304);
    EXPECT_EQ(asks[0].if_none_match, c.kept_first ? kEtag : "");
    EXPECT_TRUE(has_line(r.lines, fmt::format("[LAUNCHER] Manifest not available from {}: {}",
                                              server.url("/main/manifest.json"), c.why)))
        << ::testing::PrintToString(r.lines);
    EXPECT_FALSE(has_line(r.lines, kReused));
    EXPECT_EQ(asked("/fallback/manifest.json").size(), 1u);
    EXPECT_TRUE(installed());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeptManifestBadAnswers,
    ::testing::Values(BadAnswerCase{"ToARequestWithoutValidators", false, NotModified::Always,
                                    "HTTP 304 Not Modified to a request that sent no validators"},
                      BadAnswerCase{"WithABody", true, NotModified::AlwaysWithBody,
                                    "HTTP 304 Not Modified with a body"}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::update
