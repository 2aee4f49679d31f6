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

    // A release of `entries` (their files served) that retires `deleted`.
    void publish_release(const std::vector<Entry>& entries, const std::vector<std::string>& deleted,
                         const Signer& by, const std::string& build_time) {
        json doc = test::manifest_json(entries, deleted);
        doc["build_time"] = build_time;
        server.route("/main/manifest.json", Route{200, test::signed_doc(doc, by)});
        for (const auto& e : entries)
            server.route("/main/files/" + download_path(e.key), Route{200, e.content});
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

    // An older release signed by `by` is offered: the floor must refuse it and keep the new one.
    void expect_an_older_release_refused(const Signer& by) {
        publish_release(kOld, {}, by, "2024-04-15T00:00:00Z");
        Run older = run();
        EXPECT_EQ(older.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(older.lines);
        EXPECT_TRUE(has_line(older.lines, "Manifest is older than the installed release"))
            << ::testing::PrintToString(older.lines);
        EXPECT_TRUE(installed_new());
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

// ---- The key record is the launcher's own -------------------------------------------------

// A release of the rotated key ships a file called keys.json (say, the game's key bindings),
// and the server then offers an older release signed by the same key. The record is the
// launcher's: the release cannot replace it, so the next start still knows the chain it had
// accepted and refuses the older release.
TEST_F(KeyRotation, AReleaseCannotReplaceTheKeyRecordToBringBackAnOlderOne) {
    serve_key_doc(2, key_doc(2, {&keys.b}, {&keys.a, &keys.b}));
    std::vector<Entry> release = kNew;
    release.push_back({std::string(kKeysRecord), R"({"bindings": {"jump": "space"}})"});
    publish_release(release, {}, keys.b, "2024-05-01T12:00:00Z");
    Run newer = run();
    ASSERT_EQ(newer.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(newer.lines);
    ASSERT_TRUE(installed_new());

    expect_an_older_release_refused(keys.b);
    EXPECT_EQ(remembered().size(), 1u);
}

enum class Way {
    Shipped, // a file of the release
    Retired, // an entry of deleted_files
};

struct OwnName {
    std::string label;
    std::string key;
    Way way;
};

void PrintTo(const OwnName& c, std::ostream* os) {
    *os << c.label;
}

class OwnNames : public KeyRotation, public ::testing::WithParamInterface<OwnName> {};

// The launcher's records, its lock, its executable and what replaces it, and partial files in
// any folder: no release writes or retires them. The key is said once and left out; the
// rest of the release is installed.
TEST_P(OwnNames, AreNeitherWrittenNorRetiredByARelease) {
    const OwnName& c = GetParam();
    const std::string ours = "the launcher's own";
    const std::string shipped = "the release's bytes";
    if (c.way == Way::Retired)
        test::write_file(install / c.key, ours);
    std::vector<Entry> release = kNew;
    std::vector<std::string> deleted;
    if (c.way == Way::Shipped)
        release.push_back({c.key, shipped});
    else
        deleted.push_back(c.key);
    publish_release(release, deleted, keys.a, "2024-05-01T12:00:00Z");

    Run r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(installed_new());
    const std::string said = c.way == Way::Shipped ? "[LAUNCHER] Ignoring manifest key "
                                                   : "[LAUNCHER] Ignoring deleted entry ";
    EXPECT_TRUE(has_line(r.lines, said + c.key + ": ")) << ::testing::PrintToString(r.lines);
    if (c.way == Way::Retired) {
        EXPECT_EQ(test::read_file(install / c.key), ours);
    } else if (fs::exists(install / c.key)) {
        EXPECT_NE(test::read_file(install / c.key), shipped);
    }
}

const std::string kSomeDigest(64, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, OwnNames,
    ::testing::Values(
        OwnName{"ShipsKeyRecord", "keys.json", Way::Shipped},
        OwnName{"ShipsVersionRecord", "version.json", Way::Shipped},
        OwnName{"ShipsLockFile", "vxr-install.lock", Way::Shipped},
        OwnName{"ShipsKeptManifest", "release-manifest.json", Way::Shipped},
        OwnName{"ShipsKeptManifestRecord", "release-manifest.validators", Way::Shipped},
        OwnName{"ShipsStagedLauncher", "vxr-launcher.update", Way::Shipped},
        OwnName{"ShipsOldLauncher", "vxr-launcher.old", Way::Shipped},
        OwnName{"ShipsUpdateScript", "update_launcher.sh", Way::Shipped},
        OwnName{"ShipsAPartialFile", "data/.config.ini." + kSomeDigest + ".part", Way::Shipped},
        OwnName{"ShipsAValidator", ".vxr-client." + kSomeDigest + ".part.validator", Way::Shipped},
        OwnName{"RetiresKeyRecord", "keys.json", Way::Retired},
        OwnName{"RetiresKeyRecordSpelledOtherwise", "./keys.json", Way::Retired},
        OwnName{"RetiresLauncher", "vxr-launcher", Way::Retired},
        OwnName{"RetiresUpdateScript", "update_launcher.sh", Way::Retired},
        OwnName{"RetiresLockFile", "vxr-install.lock", Way::Retired}),
    [](const auto& info) { return info.param.label; });

struct LostRecord {
    std::string label;
    std::function<std::string(const Signers&)> bytes; // what keys.json holds instead
};

void PrintTo(const LostRecord& c, std::ostream* os) {
    *os << c.label;
}

class LostKeyRecords : public KeyRotation, public ::testing::WithParamInterface<LostRecord> {};

// After a rotation the installed release was accepted under document 2. A record that no
// longer holds that chain is followed again from the compiled key: that is the same chain
// found again, not a rotation, so the floor stays and an older release of the same key is
// refused. The record is written again, setting nothing aside.
TEST_P(LostKeyRecords, AreNoRotationAndKeepTheFloor) {
    serve_key_doc(2, key_doc(2, {&keys.b}, {&keys.a, &keys.b}));
    publish(keys.b);
    Run rotated = run();
    ASSERT_EQ(rotated.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(rotated.lines);
    ASSERT_EQ(remembered().size(), 1u);

    test::write_file(install / kKeysRecord, GetParam().bytes(keys));
    expect_an_older_release_refused(keys.b);
    const auto record = parse_trust_record(test::read_file(install / kKeysRecord));
    ASSERT_TRUE(record.has_value()) << record.error();
    EXPECT_EQ(record->chain.size(), 1u);
    EXPECT_EQ(record->set_aside_build_time, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LostKeyRecords,
    ::testing::Values(
        LostRecord{"NotJson", [](const Signers&) { return std::string("{\"cha"); }},
        LostRecord{
            "AnotherProgramsFile",
            [](const Signers&) { return std::string(R"({"bindings": {"jump": "space"}})"); }},
        LostRecord{
            "AChainThatDoesNotLink",
            [](const Signers& k) {
                return trust_record_json({{key_doc(2, {&k.c}, {&k.c})}, "2024-05-01T12:00:00Z"});
            }}),
    [](const auto& info) { return info.param.label; });

// ---- A key document the server does not give ----------------------------------------------

struct UnservedDocument {
    std::string label;
    int status;                 // what keys/2.json is answered while it is not served
    bool shed_at_first;         // answered so for under two seconds, then served
    bool signed_by_rotated_key; // the manifest is signed by document 2's key, else the compiled
    UpdateOutcome outcome;
    std::size_t remembered;
    std::string log_part;
};

void PrintTo(const UnservedDocument& c, std::ostream* os) {
    *os << c.label;
}

class UnservedKeyDocuments : public KeyRotation,
                             public ::testing::WithParamInterface<UnservedDocument> {};

// A server shedding load is waited for, as for the manifest; a document that cannot be had
// at all leaves the keys held so far: a manifest they signed is installed, and one they did
// not is refused without calling it tampering.
TEST_P(UnservedKeyDocuments, AreWaitedForOrLeaveTheKeysHeldButAreNeverTampering) {
    const UnservedDocument& c = GetParam();
    serve_key_doc(2, key_doc(2, {&keys.b}, {&keys.a, &keys.b}));
    if (c.shed_at_first) {
        test::Shedding shedding;
        shedding.prefix = "/main/keys/";
        shedding.first = 1900ms;
        shedding.status = c.status;
        shedding.retry_after = [] { return std::string("1"); };
        server.shed(shedding);
    } else {
        server.route("/main/keys/2.json", Route{c.status, "not now"});
    }
    publish(c.signed_by_rotated_key ? keys.b : keys.a);

    Run r = run();

    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(c.outcome == UpdateOutcome::Ready ? installed_new() : installed_old(), true);
    EXPECT_FALSE(has_line(r.lines, "possible tampering")) << ::testing::PrintToString(r.lines);
    EXPECT_TRUE(has_line(r.lines, c.log_part)) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(remembered().size(), c.remembered);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnservedKeyDocuments,
    ::testing::Values(
        UnservedDocument{"UnavailableTwiceThenServed", 503, true, true, UpdateOutcome::Ready, 1,
                         "/main/keys/2.json is shedding load (HTTP 503 Service Unavailable); "
                         "asking again"},
        UnservedDocument{"TooManyRequestsThenServed", 429, true, true, UpdateOutcome::Ready, 1,
                         "/main/keys/2.json is shedding load (HTTP 429 Too Many Requests); "
                         "asking again"},
        UnservedDocument{"ServerErrorAndARotatedKey", 500, false, true, UpdateOutcome::Offline, 0,
                         "[LAUNCHER] Manifest verification error: Manifest signature not "
                         "verified: it is signed by none of the keys confirmed so far, and key "
                         "document 2 could not be fetched (HTTP 500 Internal Server Error)"},
        UnservedDocument{"ServerErrorAndTheKeyHeld", 500, false, false, UpdateOutcome::Ready, 0,
                         "[LAUNCHER] Key document not available from "}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::update
