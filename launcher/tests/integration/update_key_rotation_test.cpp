// Key rotation over the real worker and a real server: a launcher compiled with one key
// follows the server's chain of key documents link by link, remembers it in the installation,
// verifies releases against the newest keys, and lets a rotation lift a rollback floor that a
// publisher's wrong clock had set.

#include <algorithm>
#include <functional>
#include <map>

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
using test::Route;
using test::Signer;

const std::vector<Entry> kOld = {{"vxr-client", "client v1"}, {"data/config.ini", "old config"}};
const std::vector<Entry> kNew = {{"vxr-client", "client v2"}, {"data/config.ini", "new config"}};

// The compiled key and two keys of later documents.
struct Signers {
    Signer a, b, c;
};

// A document of `version` naming `listed`, signed by `signers`.
std::string key_doc(std::uint64_t version, const std::vector<const Signer*>& listed,
                    const std::vector<const Signer*>& signers) {
    std::vector<Ed25519PublicKey> keys;
    for (const Signer* s : listed)
        keys.push_back(s->public_key);
    std::vector<EVP_PKEY*> pkeys;
    for (const Signer* s : signers)
        pkeys.push_back(s->key.get());
    return make_key_document(version, keys, pkeys).value();
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// The old release installed by a launcher compiled with key A, and a server publishing the
// new release.
class KeyRotation : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        install = root.path() / "game";
        for (const auto& e : kOld)
            test::write_file(install / e.key, e.content);
        record_installed("2024-04-01T00:00:00Z");
        server.route("/fallback/manifest.json", Route{404, "none"});
        for (const auto& e : kNew)
            server.route("/main/files/" + download_path(e.key), Route{200, e.content});
    }

    void record_installed(const std::string& build_time) {
        json doc = test::manifest_json(kOld);
        doc["build_time"] = build_time;
        test::write_file(install / "version.json",
                         manifest_to_json_pretty(parse_manifest(doc.dump()).value()));
    }

    void serve_key_doc(std::uint64_t version, const std::string& doc) {
        server.route(fmt::format("/main/keys/{}.json", version), Route{200, doc});
    }

    void publish(const Signer& by, const std::string& build_time = "2024-05-01T12:00:00Z") {
        json doc = test::manifest_json(kNew);
        doc["build_time"] = build_time;
        server.route("/main/manifest.json", Route{200, test::signed_doc(doc, by)});
    }

    using Run = test::WorkerResult;

    Run run() {
        UpdateConfig c;
        c.install_dir = install;
        c.update_base_url = server.url("/main");
        c.update_fallback_url = server.url("/fallback");
        c.public_key = keys.a.public_key;
        WorkerOptions options;
        options.download.retry_pause = 0ms;
        return test::run_worker(c, options);
    }

    bool installed_new() const {
        return test::read_file(install / "vxr-client") == kNew[0].content &&
               test::read_file(install / "data/config.ini") == kNew[1].content;
    }

    bool installed_old() const {
        return test::read_file(install / "vxr-client") == kOld[0].content &&
               test::read_file(install / "data/config.ini") == kOld[1].content;
    }

    // The documents keys.json holds; none when there is no record.
    std::vector<std::string> remembered() const {
        if (!fs::exists(install / kKeysRecord))
            return {};
        return parse_trust_record(test::read_file(install / kKeysRecord)).value().chain;
    }

    test::TempDir root{"vxr-keys"};
    fs::path install;
    Signers keys;
    test::FaultServer server;
};

struct ChainCase {
    std::string label;
    // The documents the server keeps, by version, made from the signers.
    std::function<std::map<std::uint64_t, std::string>(const Signers&)> chain;
    std::function<const Signer&(const Signers&)> manifest_signer;
    bool accepted;
    std::size_t remembered; // documents keys.json holds afterwards
    std::string log_part;   // a line that must say what happened; empty: none
};

void PrintTo(const ChainCase& c, std::ostream* os) {
    *os << c.label;
}

class KeyChains : public KeyRotation, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(KeyChains, AreFollowedOnlyLinkByLink) {
    const ChainCase& c = GetParam();
    for (const auto& [version, doc] : c.chain(keys))
        serve_key_doc(version, doc);
    publish(c.manifest_signer(keys));

    Run r = run();

    if (c.accepted) {
        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(installed_new());
    } else {
        EXPECT_EQ(r.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.final.status, "Ready to play (offline)");
        EXPECT_TRUE(has_line(r.lines, "[LAUNCHER] Manifest verification error: Manifest "
                                      "signature verification FAILED - possible tampering!"))
            << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(installed_old());
    }
    EXPECT_EQ(remembered().size(), c.remembered);
    if (!c.log_part.empty()) {
        EXPECT_TRUE(has_line(r.lines, c.log_part)) << ::testing::PrintToString(r.lines);
    }
}

const Signer& by_a(const Signers& k) {
    return k.a;
}
const Signer& by_b(const Signers& k) {
    return k.b;
}
const Signer& by_c(const Signers& k) {
    return k.c;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyChains,
    ::testing::Values(
        ChainCase{"NoChainTheCompiledKey",
                  [](const Signers&) { return std::map<std::uint64_t, std::string>{}; }, by_a, true,
                  0, ""},
        ChainCase{"OneTwoThree",
                  [](const Signers& k) {
                      return std::map<std::uint64_t, std::string>{
                          {2, key_doc(2, {&k.b}, {&k.a, &k.b})},
                          {3, key_doc(3, {&k.c}, {&k.b, &k.c})}};
                  },
                  by_c, true, 2, "[LAUNCHER] Manifest keys rotated to document 3"},
        ChainCase{"ALinkSignedOnlyByTheNewKey",
                  [](const Signers& k) {
                      return std::map<std::uint64_t, std::string>{{2, key_doc(2, {&k.b}, {&k.b})}};
                  },
                  by_b, false, 0,
                  "[LAUNCHER] Key rotation refused: Key document 2 is not signed by a key of "
                  "document 1"},
        ChainCase{"ALinkSignedOnlyByTheOldKey",
                  [](const Signers& k) {
                      return std::map<std::uint64_t, std::string>{{2, key_doc(2, {&k.b}, {&k.a})}};
                  },
                  by_b, false, 0,
                  "[LAUNCHER] Key rotation refused: Key document 2 is not signed by a key it "
                  "names"},
        ChainCase{
            "AGapInTheChain",
            [](const Signers& k) {
                return std::map<std::uint64_t, std::string>{{3, key_doc(3, {&k.c}, {&k.a, &k.c})}};
            },
            by_c, false, 0, ""},
        ChainCase{"ALaterLinkThatDoesNotHoldStopsTheWalkThere",
                  [](const Signers& k) {
                      return std::map<std::uint64_t, std::string>{
                          {2, key_doc(2, {&k.b}, {&k.a, &k.b})},
                          {3, key_doc(3, {&k.c}, {&k.a, &k.c})}};
                  },
                  by_c, false, 1,
                  "[LAUNCHER] Key rotation refused: Key document 3 is not signed by a key of "
                  "document 2"},
        ChainCase{
            "AReleaseSignedByARotatedOutKey",
            [](const Signers& k) {
                return std::map<std::uint64_t, std::string>{{2, key_doc(2, {&k.b}, {&k.a, &k.b})}};
            },
            by_a, false, 1, ""}),
    [](const auto& info) { return info.param.label; });

// The launcher trusts A; the publisher rotates to B and signs with B only. The release is
// installed, the next start asks only for what follows document 2, and a release signed by A
// after that is refused, even with the chain gone from the server.
TEST_F(KeyRotation, AfterARotationTheOldKeyNoLongerSigns) {
    serve_key_doc(2, key_doc(2, {&keys.b}, {&keys.a, &keys.b}));
    publish(keys.b);
    Run first = run();
    ASSERT_EQ(first.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(first.lines);
    EXPECT_TRUE(installed_new());
    EXPECT_EQ(remembered().size(), 1u);

    server.route("/main/keys/2.json", Route{404, "gone"});
    publish(keys.a, "2024-06-01T00:00:00Z");
    Run second = run();
    EXPECT_EQ(second.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(second.lines);
    EXPECT_TRUE(has_line(second.lines, "Manifest signature verification FAILED"));
    EXPECT_TRUE(server.seen("/main/keys/2.json").size() == 1) << "document 2 asked for again";
    EXPECT_EQ(server.seen("/main/keys/3.json").size(), 2u);
    EXPECT_EQ(remembered().size(), 1u);
}

// A server that later serves an older chain (a rival document 2 that keeps A) cannot take the
// launcher back: it never asks for a document it holds, and keys.json keeps the newer one.
TEST_F(KeyRotation, AnOlderDocumentNeverReplacesANewerOne) {
    serve_key_doc(2, key_doc(2, {&keys.b}, {&keys.a, &keys.b}));
    serve_key_doc(3, key_doc(3, {&keys.c}, {&keys.b, &keys.c}));
    publish(keys.c);
    ASSERT_EQ(run().outcome, UpdateOutcome::Ready);
    const auto chain = remembered();
    ASSERT_EQ(chain.size(), 2u);

    serve_key_doc(2, key_doc(2, {&keys.a}, {&keys.a}));
    server.route("/main/keys/3.json", Route{404, "gone"});
    publish(keys.a, "2024-06-01T00:00:00Z");
    Run r = run();
    EXPECT_EQ(r.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(remembered(), chain);
    EXPECT_EQ(server.seen("/main/keys/2.json").size(), 1u);
}

// keys.json lives in the installation; one that names a key no chain from the compiled key
// reaches is followed only as far as it links, and adds nothing.
TEST_F(KeyRotation, ARecordThatWasTamperedWithAddsNoKey) {
    const TrustRecord forged{{key_doc(2, {&keys.c}, {&keys.c})}, std::nullopt};
    test::write_file(install / kKeysRecord, trust_record_json(forged));
    publish(keys.c);
    Run r = run();
    EXPECT_EQ(r.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(has_line(r.lines, "[LAUNCHER] keys.json holds keys only up to document 1: Key "
                                  "document 2 is not signed by a key of document 1"))
        << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed_old());
}

// A release stamped far ahead by a wrong clock refuses every honest release after it. The
// publisher rotates: the far-ahead release is set aside as the floor, even across a run that
// did not finish, and the floor holds again from the release installed next.
TEST_F(KeyRotation, ARotationLiftsAFastForwardedFloor) {
    record_installed("2099-01-01T00:00:00Z");
    publish(keys.a);
    Run stuck = run();
    EXPECT_EQ(stuck.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(stuck.lines);
    EXPECT_TRUE(has_line(stuck.lines, "Manifest is older than the installed release"));

    serve_key_doc(2, key_doc(2, {&keys.b}, {&keys.a, &keys.b}));
    publish(keys.b);
    server.route("/main/files/data/config.ini", Route{500, "down"});
    Run unfinished = run();
    EXPECT_EQ(unfinished.outcome, UpdateOutcome::FilesFailed)
        << ::testing::PrintToString(unfinished.lines);
    EXPECT_EQ(
        parse_trust_record(test::read_file(install / kKeysRecord)).value().set_aside_build_time,
        "2099-01-01T00:00:00Z");

    server.route("/main/files/data/config.ini", Route{200, kNew[1].content});
    Run recovered = run();
    EXPECT_EQ(recovered.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(recovered.lines);
    EXPECT_TRUE(installed_new());
    EXPECT_EQ(parse_manifest(test::read_file(install / "version.json")).value().build_time,
              "2024-05-01T12:00:00Z");

    publish(keys.b, "2024-04-15T00:00:00Z");
    Run older = run();
    EXPECT_EQ(older.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(older.lines);
    EXPECT_TRUE(has_line(older.lines, "Manifest is older than the installed release"));
}

} // namespace
} // namespace vxr::update
