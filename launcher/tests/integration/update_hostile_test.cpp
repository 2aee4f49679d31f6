// The update worker against a hostile update server and a hostile installation directory:
// whatever the server sends and whatever links are planted, nothing outside the
// installation changes, and every file inside holds its old or its new content.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "platform/install_lock.hpp"
#include "release_support.hpp"
#include "support/fault_server.hpp"
#include "transfer/download.hpp"
#include "transfer/server_backoff.hpp"
#include "update/disk_space.hpp"
#include "update/manifest.hpp"
#include "update/own_names.hpp"
#include "update/self_update.hpp"
#include "update/update_worker.hpp"
#include "update/verified_record.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace transfer;
using test::Entry;
using test::Fault;
using test::json;
using test::Route;

// Every regular file below `dir` and its content; links by their target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
        const auto rel = it->path().lexically_relative(dir).string();
        if (it->is_symlink())
            files[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[rel] = test::read_file(it->path());
    }
    return files;
}

bool is_partial(const std::string& rel) {
    return is_partial_file_name(fs::path(rel).filename().string());
}

const std::vector<Entry> kOld = {
    {"vxr-client", "client v1"},
    {"data/config.ini", "old config"},
    {"packed/world.dat", std::string(150'000, 'o')},
};
const std::vector<Entry> kNew = {
    {"vxr-client", "client v2"},
    {"data/config.ini", "new config"},
    {"packed/world.dat", std::string(300'000, 'n')},
};

// A game installed at the old release beside a folder that is not the launcher's, and a
// server that publishes the new release, each path faulty on demand.
class HostileUpdate : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        install = root.path() / "game";
        outside = root.path() / "outside";
        fs::create_directories(install);
        fs::create_directories(outside);
        test::write_file(outside / "victim.txt", "the player's own file");
        test::write_file(outside / "stale.dat", "not the launcher's data");
        for (const auto& e : kOld)
            test::write_file(install / e.key, e.content);
        fs::permissions(install / "vxr-client", fs::perms(0755));
        old_doc = test::manifest_json(kOld);
        old_doc["build_time"] = "2024-04-01T00:00:00Z";
        test::write_file(install / "version.json",
                         manifest_to_json_pretty(parse_manifest(old_doc.dump()).value()));
        publish(kNew);
    }

    void publish(const std::vector<Entry>& entries, const std::vector<std::string>& deleted = {}) {
        new_doc = test::manifest_json(entries, deleted);
        server.route("/main/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
        server.route("/fallback/manifest.json", Route{404, "none"});
        for (const auto& e : entries)
            server.route("/main/files/" + download_path(e.key), Route{200, e.content});
        contents.clear();
        for (const auto& e : kOld)
            contents[e.key].push_back(e.content);
        for (const auto& e : entries)
            contents[e.key].push_back(e.content);
    }

#ifdef VXR_UPDATE_TOOL
    // vxr-update's command line for this installation, server and key.
    std::vector<std::string> update_tool_words() {
        const std::string key = platform::hex_encode(std::string_view(
            reinterpret_cast<const char*>(signer.public_key.data()), signer.public_key.size()));
        return {VXR_UPDATE_TOOL,         "--install-dir",     install.string(),
                "--update-url",          server.url("/main"), "--fallback-url",
                server.url("/fallback"), "--public-key",      key};
    }

    static std::vector<char*> argv_of(std::vector<std::string>& words) {
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        return argv;
    }
#endif

    using Run = test::WorkerResult;

    // Without a pause between attempts unless one is given, so that failures cost no time.
    Run run(const platform::ClientProfile& profile = platform::kUpdateProfile,
            std::chrono::milliseconds retry_pause = 0ms) {
        UpdateConfig c;
        c.install_dir = install;
        c.update_base_url = server.url("/main");
        c.update_fallback_url = server.url("/fallback");
        c.public_key = signer.public_key;
        WorkerOptions options;
        options.download.retry_pause = retry_pause;
        options.profile = profile;
        return test::run_worker(c, options);
    }

    // Outside: exactly as before. Inside: every game file old or new, version.json the old
    // or the new record, no stray partial file unless `partials_allowed`.
    void expect_nothing_lost(const std::map<std::string, std::string>& outside_before,
                             bool partials_allowed = false) {
        EXPECT_EQ(snapshot(outside), outside_before);
        for (const auto& [rel, content] : snapshot(install)) {
            if (rel == "version.json") {
                auto record = parse_manifest(content);
                ASSERT_TRUE(record.has_value()) << record.error();
                EXPECT_TRUE(*record == parse_manifest(old_doc.dump()).value() ||
                            *record == parse_manifest(new_doc.dump()).value());
            } else if (is_partial(rel)) {
                EXPECT_TRUE(partials_allowed) << "left behind: " << rel;
            } else if (rel == kVerifiedRecord) {
                // Written whole or not at all, like version.json.
                auto record = decode_verified_record(content);
                EXPECT_TRUE(record.has_value()) << record.error();
            } else if (rel == vxr::platform::kInstallLockFile) {
                // The lock of the run that was killed: the kernel dropped it, the file stays.
                EXPECT_TRUE(content.empty()) << "the lock file holds " << content;
            } else {
                auto it = contents.find(rel);
                ASSERT_TRUE(it != contents.end()) << "unexpected file " << rel;
                EXPECT_NE(std::find(it->second.begin(), it->second.end(), content),
                          it->second.end())
                    << rel << " holds neither its old nor its new content";
            }
        }
    }

    test::TempDir root{"vxr-hostile"};
    fs::path install;
    fs::path outside;
    test::Signer signer;
    test::FaultServer server;
    json old_doc;
    json new_doc;
    std::map<std::string, std::vector<std::string>> contents;
};

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

// ---- Faults of the server -------------------------------------------------------------

struct ServerFault {
    std::string label;
    std::function<void(test::FaultServer& server, test::FaultServer& elsewhere)> arrange;
    UpdateOutcome outcome;
    std::string error;    // the record's error; empty: none
    std::string log_part; // a line that must say what happened
    // The most body bytes the server may have sent for packed/world.dat in one request
    // before the launcher stopped reading (0: no bound checked).
    std::uint64_t max_sent = 0;
    // Shortened only where the row is about a stall: a sanitizer build may take longer than
    // a second to start sending a huge body.
    std::chrono::seconds stall_window = platform::kUpdateProfile.stall_window;
};

void PrintTo(const ServerFault& c, std::ostream* os) {
    *os << c.label;
}

class ServerFaults : public HostileUpdate, public ::testing::WithParamInterface<ServerFault> {};

constexpr std::uint64_t kWorldSize = 300'000;
// What may be in flight in socket buffers when the launcher stops reading.
constexpr std::uint64_t kInFlight = 8u << 20;

TEST_P(ServerFaults, AreRefusedAndLoseNothing) {
    const ServerFault& c = GetParam();
    test::FaultServer elsewhere;
    c.arrange(server, elsewhere);
    const auto outside_before = snapshot(outside);
    platform::ClientProfile profile = platform::kUpdateProfile;
    profile.stall_window = c.stall_window;

    Run r = run(profile);

    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.final.error.value_or(""), c.error);
    EXPECT_TRUE(has_line(r.lines, c.log_part)) << ::testing::PrintToString(r.lines);
    if (c.max_sent > 0) {
        for (const auto& seen : server.seen("/main/files/world.dat"))
            EXPECT_LE(seen.body_bytes_sent, c.max_sent);
    }
    expect_nothing_lost(outside_before);
}

Route world_with(Fault fault) {
    Route r{200, std::string(kWorldSize, 'n')};
    r.fault = std::move(fault);
    return r;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerFaults,
    ::testing::Values(
        ServerFault{"EndlessBody",
                    [](auto& s, auto&) {
                        s.route("/main/files/world.dat", world_with({Fault::Kind::Endless}));
                    },
                    UpdateOutcome::FilesFailed, "Failed: world.dat",
                    "  FAIL: Size mismatch for world.dat (attempt 3/3): expected 300000 bytes, "
                    "the server sent more",
                    kWorldSize + kInFlight},
        ServerFault{"DeclaresTenGibibytes",
                    [](auto& s, auto&) {
                        s.route("/main/files/world.dat",
                                world_with({Fault::Kind::DeclareLength, 10ull << 30}));
                    },
                    UpdateOutcome::FilesFailed, "Failed: world.dat",
                    "  FAIL: Size mismatch for world.dat (attempt 1/3): expected 300000 bytes, "
                    "the server declared 10737418240 bytes"},
        ServerFault{"DeclaresLessThanItSends",
                    [](auto& s, auto&) {
                        s.route("/main/files/world.dat",
                                world_with({Fault::Kind::DeclareLength, kWorldSize - 1}));
                    },
                    UpdateOutcome::FilesFailed, "Failed: world.dat",
                    "expected 300000 bytes, the server declared 299999 bytes"},
        ServerFault{
            "ShortBody",
            [](auto& s, auto&) {
                s.route("/main/files/world.dat", Route{200, std::string(kWorldSize / 2, 'n')});
            },
            UpdateOutcome::FilesFailed, "Failed: world.dat",
            "expected 300000 bytes, the server declared 150000 bytes"},
        ServerFault{"Trickles",
                    [](auto& s, auto&) {
                        s.route("/main/files/world.dat", world_with({Fault::Kind::Slow, 0, 20ms}));
                    },
                    UpdateOutcome::FilesFailed, "Failed: world.dat",
                    "  FAIL: Read error downloading world.dat after 0.0 MB (attempt 3/3): "
                    "Operation too slow",
                    0, 1s}, // what the 30 s window does, in a test's time
        ServerFault{
            "ResetMidBody",
            [](auto& s, auto&) {
                s.route("/main/files/world.dat", world_with({Fault::Kind::CutAt, kWorldSize / 2}));
            },
            UpdateOutcome::FilesFailed, "Failed: world.dat",
            "  FAIL: Read error downloading world.dat after 0.1 MB (attempt 3/3)"},
        ServerFault{"RedirectsToOtherContent",
                    [](auto& s, auto& elsewhere) {
                        elsewhere.route("/world.dat", Route{200, std::string(kWorldSize, 'x')});
                        s.route("/main/files/world.dat", world_with({Fault::Kind::Redirect, 0, 0ms,
                                                                     elsewhere.url("/world.dat")}));
                    },
                    UpdateOutcome::FilesFailed, "Failed: world.dat",
                    "  FAIL: Hash mismatch for world.dat (attempt 3/3)"},
        ServerFault{"HugeManifestThenGoodFallback",
                    [](auto& s, auto&) {
                        Route huge{200, ""};
                        huge.make_body = [] { return std::string(100u << 20, ' '); };
                        s.route("/main/manifest.json", huge);
                    },
                    UpdateOutcome::Offline, "",
                    "/main/manifest.json: response body larger than 67108864 bytes"},
        ServerFault{"HugeNews",
                    [](auto& s, auto&) {
                        Route huge{200, ""};
                        huge.make_body = [] { return std::string(20u << 20, 'n'); };
                        s.route("/main/news.txt", huge);
                    },
                    UpdateOutcome::Ready, "", "All downloads and verification passed"}),
    [](const auto& info) { return info.param.label; });

// ---- Links planted in the installation ------------------------------------------------

struct PlantedLink {
    std::string label;
    std::string link;   // below the installation directory
    std::string target; // below the outside folder, created as a folder when it ends in "/"
    std::vector<std::string> deleted;
    bool with_launcher = false;
    UpdateOutcome outcome;
    std::string error;
};

void PrintTo(const PlantedLink& c, std::ostream* os) {
    *os << c.label;
}

class PlantedLinks : public HostileUpdate, public ::testing::WithParamInterface<PlantedLink> {};

TEST_P(PlantedLinks, AreNeverFollowed) {
    const PlantedLink& c = GetParam();
    fs::path target = outside / c.target;
    if (c.target.ends_with("/")) {
        fs::create_directories(target);
        test::write_file(target / "config.ini", "outside config");
        test::write_file(target / "world.dat", "outside data");
        test::write_file(target / "gone.txt", "outside, listed as deleted");
        test::write_file(target / "stale.dat", "outside, looks stale");
    }
    fs::remove_all(install / c.link);
    fs::create_directories((install / c.link).parent_path());
    fs::create_symlink(target, install / c.link);
    auto entries = kNew;
    if (c.with_launcher) {
        entries.push_back({"vxr-launcher", "launcher v2"});
        test::write_file(install / "vxr-launcher", "launcher v1");
        fs::permissions(install / "vxr-launcher", fs::perms(0755));
    }
    publish(entries, c.deleted);
    if (c.with_launcher) {
        contents["vxr-launcher"] = {"launcher v1"};
        contents["vxr-launcher.update"] = {"launcher v2"};
        contents["update_launcher.sh"] = {update_script_text(install)};
    }
    const auto outside_before = snapshot(outside);
    const auto victim_mode = fs::status(outside / "victim.txt").permissions();

    Run r = run();

    EXPECT_EQ(r.outcome, c.outcome) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(r.final.error.value_or(""), c.error);
    EXPECT_EQ(fs::status(outside / "victim.txt").permissions(), victim_mode);
    // A link at a file is replaced by the file; one at a folder stays and fails its entries.
    if (!c.target.ends_with("/") && c.outcome != UpdateOutcome::FilesFailed) {
        EXPECT_FALSE(fs::is_symlink(install / c.link));
    }
    if (c.target.ends_with("/"))
        contents[c.link] = {"-> " + target.string()};
    expect_nothing_lost(outside_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedLinks,
    ::testing::Values(
        PlantedLink{
            "AtAFile", "data/config.ini", "victim.txt", {}, false, UpdateOutcome::Ready, ""},
        PlantedLink{"AtAFolderOnTheWay",
                    "data",
                    "dir/",
                    {},
                    false,
                    UpdateOutcome::FilesFailed,
                    "Failed: config.ini"},
        PlantedLink{"AtPacked",
                    "packed",
                    "dir/",
                    {},
                    false,
                    UpdateOutcome::FilesFailed,
                    "Failed: world.dat"},
        PlantedLink{"UnderADeletedEntry",
                    "old",
                    "dir/",
                    {"old/gone.txt", "old"},
                    false,
                    UpdateOutcome::Ready,
                    ""},
        PlantedLink{"AtADeletedEntry",
                    "retired.txt",
                    "victim.txt",
                    {"retired.txt"},
                    false,
                    UpdateOutcome::Ready,
                    ""},
        PlantedLink{"AtTheVersionRecord",
                    "version.json",
                    "victim.txt",
                    {},
                    false,
                    UpdateOutcome::Ready,
                    ""},
        PlantedLink{"AtTheUpdateScript",
                    "update_launcher.sh",
                    "victim.txt",
                    {},
                    true,
                    UpdateOutcome::RestartRequired,
                    ""}),
    [](const auto& info) { return info.param.label; });

// ---- Rollback --------------------------------------------------------------------------

struct RollbackCase {
    std::string label;
    std::optional<std::string> recorded; // the build_time version.json holds; none: no record
    std::string offered;
    bool accepted;
};

void PrintTo(const RollbackCase& c, std::ostream* os) {
    *os << c.label;
}

class Rollback : public HostileUpdate, public ::testing::WithParamInterface<RollbackCase> {};

TEST_P(Rollback, AnOlderReleaseIsRefusedAtEveryAddress) {
    const RollbackCase& c = GetParam();
    if (c.recorded) {
        old_doc["build_time"] = *c.recorded;
        test::write_file(install / "version.json",
                         manifest_to_json_pretty(parse_manifest(old_doc.dump()).value()));
    } else {
        fs::remove(install / "version.json");
    }
    new_doc["build_time"] = c.offered;
    server.route("/main/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
    server.route("/fallback/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
    const auto outside_before = snapshot(outside);

    Run r = run();

    if (c.accepted) {
        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(test::read_file(install / "packed/world.dat"), kNew[2].content);
    } else {
        EXPECT_EQ(r.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.final.status, "Ready to play (offline)");
        EXPECT_TRUE(has_line(r.lines, "[LAUNCHER] Manifest verification error: Manifest is "
                                      "older than the installed release"));
        EXPECT_TRUE(has_line(r.lines, "/fallback/manifest.json refused: Manifest is older than "
                                      "the installed release"));
        EXPECT_EQ(test::read_file(install / "packed/world.dat"), kOld[2].content);
    }
    expect_nothing_lost(outside_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Rollback,
    ::testing::Values(RollbackCase{"Older", "2025-01-01T00:00:00Z", "2024-12-31T23:59:59Z", false},
                      RollbackCase{"OlderByAFraction", "2025-01-01T00:00:00.5Z",
                                   "2025-01-01T00:00:00.25Z", false},
                      RollbackCase{"OlderInAnotherZone", "2025-01-01T00:00:00Z",
                                   "2025-01-01T00:30:00+01:00", false},
                      RollbackCase{"UnreadableOffer", "2025-01-01T00:00:00Z", "yesterday", false},
                      RollbackCase{"Equal", "2025-01-01T00:00:00Z", "2025-01-01T00:00:00Z", true},
                      RollbackCase{"Newer", "2025-01-01T00:00:00Z", "2025-01-01T00:00:01Z", true},
                      RollbackCase{"SameInstantOtherZone", "2025-01-01T01:00:00+01:00",
                                   "2025-01-01T00:00:00Z", true},
                      RollbackCase{"UnreadableRecord", "sometime", "2000-01-01T00:00:00Z", true},
                      RollbackCase{"NoRecord", std::nullopt, "2000-01-01T00:00:00Z", true}),
    [](const auto& info) { return info.param.label; });

// ---- Expiry ----------------------------------------------------------------------------

struct ExpiryCase {
    std::string label;
    // The release's expiry from now, or its literal text; neither: no expiry.
    std::optional<std::chrono::seconds> from_now;
    std::optional<std::string> text;
    bool accepted;
};

void PrintTo(const ExpiryCase& c, std::ostream* os) {
    *os << c.label;
}

class Expiry : public HostileUpdate, public ::testing::WithParamInterface<ExpiryCase> {};

// A mirror that keeps serving a release past its expiry is refused at both addresses, and
// the player keeps what is installed, offline: updates stopped, and the log says so.
TEST_P(Expiry, AReleasePastItsExpiryIsRefusedAtEveryAddress) {
    const ExpiryCase& c = GetParam();
    if (c.from_now)
        new_doc["expires"] = utc_text(std::chrono::system_clock::now() + *c.from_now);
    else if (c.text)
        new_doc["expires"] = *c.text;
    server.route("/main/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
    server.route("/fallback/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
    const auto outside_before = snapshot(outside);

    Run r = run();

    if (c.accepted) {
        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(test::read_file(install / "packed/world.dat"), kNew[2].content);
        EXPECT_EQ(parse_manifest(test::read_file(install / "version.json")).value().expires,
                  parse_manifest(new_doc.dump()).value().expires);
    } else {
        const std::string why = c.text ? "Manifest expiry is not a time: " + *c.text
                                       : "Manifest expired on " +
                                             new_doc["expires"].get<std::string>() +
                                             " (the clock here reads ";
        EXPECT_EQ(r.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.final.status, "Ready to play (offline)");
        EXPECT_TRUE(has_line(r.lines, "[LAUNCHER] Manifest verification error: " + why))
            << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(has_line(r.lines, "/fallback/manifest.json refused: " + why))
            << ::testing::PrintToString(r.lines);
        EXPECT_EQ(test::read_file(install / "packed/world.dat"), kOld[2].content);
    }
    expect_nothing_lost(outside_before);
}

// "In a minute" stands for a release about to expire: accepted while it holds, with room for
// a slow run between signing and judging.
INSTANTIATE_TEST_SUITE_P(
    Cases, Expiry,
    ::testing::Values(ExpiryCase{"AnHourAgo", -std::chrono::hours(1), std::nullopt, false},
                      ExpiryCase{"ASecondAgo", -std::chrono::seconds(1), std::nullopt, false},
                      ExpiryCase{"InAMinute", std::chrono::minutes(1), std::nullopt, true},
                      ExpiryCase{"InTenYears", std::chrono::days(3650), std::nullopt, true},
                      ExpiryCase{"NoExpiry", std::nullopt, std::nullopt, true},
                      ExpiryCase{"NotATime", std::nullopt, "soon", false}),
    [](const auto& info) { return info.param.label; });

// ---- Leftovers and crashes -------------------------------------------------------------

TEST_F(HostileUpdate, LeftoverPartialFilesOfNoPlannedEntryAreRemovedAndAPlannedOneResumed) {
    const std::string world = kNew[2].content;
    test::Route resumable{200, world};
    resumable.etag = "\"w2\"";
    resumable.honour_ranges = true;
    server.route("/main/files/world.dat", resumable);
    // A crash left these: an older naming, a release since replaced, a record's temporary.
    test::write_file(install / "packed/.world.dat.0123456789abcdef.part", "old style");
    test::write_file(install / ("data/" + partial_file_name("config.ini", std::string(64, 'a'))),
                     "a release since replaced");
    test::write_file(install / ".version.json.89abcdef01234567.part", "{\"half\":");
    // ...and this, the first 100,000 bytes of the new world.dat with its validator.
    const std::string part = partial_file_name("world.dat", sha256_hex(world));
    test::write_file(install / "packed" / part, world.substr(0, 100'000));
    test::write_file(install / "packed" / (part + ".validator"), "\"w2\"");
    test::write_file(install / "data/.keep.part.txt", "not ours: no partial file's name");
    const auto outside_before = snapshot(outside);

    Run r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    const auto seen = server.seen("/main/files/world.dat");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, "bytes=100000-");
    EXPECT_EQ(seen[0].body_bytes_sent, world.size() - 100'000);
    EXPECT_EQ(test::read_file(install / "packed/world.dat"), world);
    EXPECT_EQ(test::read_file(install / "data/.keep.part.txt"), "not ours: no partial file's name");
    contents["data/.keep.part.txt"] = {"not ours: no partial file's name"};
    expect_nothing_lost(outside_before);
}

// ---- A server that sheds load ------------------------------------------------------------

// The new release with 61 small files more: enough transfers at once for a server's
// refusals to matter.
std::vector<Entry> with_many_small_files() {
    std::vector<Entry> release = kNew;
    for (int i = 0; i < 61; ++i)
        release.push_back(
            {"data/part" + std::to_string(i) + ".pak", std::string(20'000, 'a' + i % 26)});
    return release;
}

// The file server turns every request away for its first seconds, asking for a second's
// wait, and then serves four at a time, turning the rest away without a wait: one run
// brings every file, each file's retries as far apart as the server asked, and the
// transfers in flight hold back together instead of each asking again on its own.
TEST_F(HostileUpdate, ASheddingServerIsWaitedForAndEveryFileArrives) {
    const std::vector<Entry> release = with_many_small_files();
    publish(release);
    test::Shedding shedding;
    shedding.prefix = "/main/files/";
    shedding.first = 2s;
    shedding.retry_after = [] { return std::string("1"); };
    shedding.most_in_flight = 4;
    shedding.hold = 20ms;
    server.shed(shedding);
    const auto outside_before = snapshot(outside);

    Run r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_FALSE(has_line(r.lines, "FAILED")) << ::testing::PrintToString(r.lines);
    for (const auto& e : release)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
    expect_nothing_lost(outside_before);

    const auto seen = server.seen_below("/main/files/");
    std::map<std::string, std::vector<test::SeenRequest>> by_path;
    std::size_t unavailable = 0;
    std::size_t busy = 0;
    for (const auto& s : seen) {
        by_path[s.path].push_back(s);
        unavailable += s.status == 503;
        busy += s.status == 429;
    }
    EXPECT_GT(unavailable, 0u);
    EXPECT_GT(busy, 0u);
    for (const auto& [path, requests] : by_path) {
        EXPECT_EQ(requests.back().status, 200) << path;
        for (std::size_t i = 0; i + 1 < requests.size(); ++i) {
            const auto asked =
                requests[i].status == 503 ? std::chrono::milliseconds(1s) : kLeastServerWait;
            EXPECT_GE(requests[i + 1].arrived - requests[i].answered, asked)
                << path << " asked again too soon after request " << i;
        }
    }
    // Each transfer waiting on its own would send every one of 32 in flight again at each
    // second of the shedding, and keep four times too many at the server after it.
    EXPECT_LE(seen.size(), 2 * release.size())
        << unavailable << " unavailable, " << busy << " busy";
}

// The whole update server turns everything away for its first seconds, the manifest too:
// the run waits as asked instead of going offline, and brings the release in one start.
TEST_F(HostileUpdate, AServerSheddingTheManifestAtFirstIsWaitedFor) {
    test::Shedding shedding;
    shedding.prefix = "/main/";
    shedding.first = 2s;
    shedding.retry_after = [] { return std::string("1"); };
    server.shed(shedding);

    Run r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    for (const auto& e : kNew)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
    EXPECT_TRUE(server.seen_below("/fallback/").empty());
    // A shed answer is recorded before it is sent; the one that served the manifest may
    // still be on its way into the record.
    const auto asked = server.seen_below("/main/manifest.json");
    EXPECT_GE(std::count_if(asked.begin(), asked.end(),
                            [](const test::SeenRequest& s) { return s.status == 503; }),
              1);
    for (std::size_t i = 0; i + 1 < asked.size(); ++i)
        EXPECT_GE(asked[i + 1].arrived - asked[i].answered, std::chrono::milliseconds(1s))
            << "asked again too soon after request " << i;
    EXPECT_TRUE(has_line(r.lines, "manifest.json is shedding load (HTTP 503 Service Unavailable); "
                                  "asking again"))
        << ::testing::PrintToString(r.lines);
}

// A server that never stops shedding is not waited for without end: a bounded number of
// asks, then the fallback, then the installed release.
TEST_F(HostileUpdate, AServerThatNeverServesTheManifestIsLeftForTheFallback) {
    test::Shedding shedding;
    shedding.prefix = "/main/";
    shedding.first = std::chrono::hours(1);
    shedding.retry_after = [] { return std::string("0"); };
    server.shed(shedding);

    Run r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Offline) << ::testing::PrintToString(r.lines);
    const auto asked = server.seen_below("/main/manifest.json");
    EXPECT_GE(asked.size(), 2u);
    EXPECT_LE(asked.size(), 8u);
    for (const std::string& line : {"Manifest not available from " + server.url("/main") +
                                        "/manifest.json: HTTP 503 Service Unavailable",
                                    "Manifest not available from " + server.url("/fallback") +
                                        "/manifest.json: HTTP 404 Not Found"})
        EXPECT_TRUE(has_line(r.lines, line)) << line << ::testing::PrintToString(r.lines);
}

// A server that turns each file away a few times before serving it, without saying for how
// long, as an edge filling its cache does. It serves each file's fourth request at once, so
// the run must follow what it does overall instead of holding every file back for each
// refusal. Its own suite, so that its minute is not shared with the other hostile cases.
class PartlyRefusingServer : public HostileUpdate {};

TEST_F(PartlyRefusingServer, EachFileRefusedThreeTimesArrivesWithinAMinute) {
    const std::vector<Entry> release = with_many_small_files();
    publish(release);
    test::Shedding shedding;
    shedding.prefix = "/main/files/";
    shedding.first_per_path = 3;
    server.shed(shedding);
    // The player's own pause between attempts.
    const auto pause = DownloadOptions{}.retry_pause;

    auto running =
        std::async(std::launch::async, [&] { return run(platform::kUpdateProfile, pause); });
    if (running.wait_for(60s) != std::future_status::ready) {
        std::set<std::string> served;
        for (const auto& s : server.seen_below("/main/files/"))
            if (s.status == 200)
                served.insert(s.path);
        ADD_FAILURE() << served.size() << " of " << release.size()
                      << " files served within a minute";
        server.shed(test::Shedding{"/none/"}); // let the run end
    }
    Run r = running.get();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    for (const auto& e : release)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
    std::map<std::string, std::vector<test::SeenRequest>> by_path;
    for (const auto& s : server.seen_below("/main/files/"))
        by_path[s.path].push_back(s);
    EXPECT_EQ(by_path.size(), release.size());
    for (const auto& [path, requests] : by_path) {
        // Three refusals and the file: none given up on, none asked for again once served.
        ASSERT_EQ(requests.size(), 4u) << path;
        EXPECT_EQ(requests.back().status, 200) << path;
        for (std::size_t i = 0; i + 1 < requests.size(); ++i)
            EXPECT_GE(requests[i + 1].arrived - requests[i].answered, kLeastServerWait)
                << path << " asked again too soon after request " << i;
    }
}

// ---- A full disk ------------------------------------------------------------------------

struct FullDisk {
    std::string label;
    std::string tmpfs_size;
    std::size_t message_bytes; // makes version.json this large
    std::string must_fail;
    // Downloads run side by side: a file that fits alone may find the room taken by another
    // download's partial file at that moment.
    std::vector<std::string> may_fail;
    std::string log_part;
    // Another program fills the disk as world.dat is asked for: the space check found room,
    // and the room is gone by the time the bytes arrive.
    bool filled_meanwhile = false;
};

void PrintTo(const FullDisk& c, std::ostream* os) {
    *os << c.label;
}

class FullDisks : public HostileUpdate, public ::testing::WithParamInterface<FullDisk> {};

// Writes `file` until the disk holding it is full.
void fill_the_disk(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string block(64 * 1024, 'f');
    while (fd >= 0 && ::write(fd, block.data(), block.size()) > 0) {
    }
    std::string byte = "f";
    while (fd >= 0 && ::write(fd, byte.data(), 1) > 0) {
    }
    if (fd >= 0)
        ::close(fd);
}

// A small tmpfs of our own: mounted for the test, detached afterwards.
struct SmallDisk {
    fs::path at;
    bool mounted = false;
    SmallDisk(fs::path where, const std::string& size) : at(std::move(where)) {
        fs::create_directories(at);
        mounted = ::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount2(at.c_str(), MNT_DETACH);
    }
};

TEST_P(FullDisks, KeepTheOldFilesAndTheOldRecord) {
    const FullDisk& c = GetParam();
    SmallDisk disk(root.path() / "disk", c.tmpfs_size);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "): the full-disk cases need root";
    // The old installation, moved onto the small disk.
    const fs::path old_install = install;
    install = disk.at / "game";
    fs::copy(old_install, install, fs::copy_options::recursive);
    new_doc["update_message"] = std::string(c.message_bytes, 'm');
    server.route("/main/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
    if (c.filled_meanwhile) {
        Route world{200, kNew[2].content};
        world.make_body = [filler = disk.at / "filler", body = kNew[2].content] {
            fill_the_disk(filler);
            return body;
        };
        server.route("/main/files/world.dat", world);
    }
    const auto outside_before = snapshot(outside);
    const std::string old_record = test::read_file(install / "version.json");

    Run r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::FilesFailed) << ::testing::PrintToString(r.lines);
    const std::string error = r.final.error.value_or("");
    ASSERT_TRUE(error.starts_with("Failed: ")) << error;
    std::vector<std::string> failed;
    for (std::size_t at = 8, comma; at <= error.size(); at = comma + 2) {
        comma = std::min(error.find(", ", at), error.size());
        failed.push_back(error.substr(at, comma - at));
    }
    EXPECT_NE(std::find(failed.begin(), failed.end(), c.must_fail), failed.end()) << error;
    for (const auto& name : failed)
        EXPECT_TRUE(name == c.must_fail ||
                    std::find(c.may_fail.begin(), c.may_fail.end(), name) != c.may_fail.end())
            << error;
    EXPECT_EQ(r.final.status, std::to_string(failed.size()) +
                                  " file(s) failed to update \u2014 will retry next launch");
    EXPECT_TRUE(has_line(r.lines, c.log_part)) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(test::read_file(install / "version.json"), old_record);
    expect_nothing_lost(outside_before);
}

INSTANTIATE_TEST_SUITE_P(Cases, FullDisks,
                         ::testing::Values(FullDisk{"DuringADownload",
                                                    "800k",
                                                    10,
                                                    "world.dat",
                                                    {"config.ini", "vxr-client"},
                                                    "No space left on device",
                                                    true},
                                           FullDisk{
                                               "WhenTheRecordIsWritten",
                                               "800k",
                                               1u << 20,
                                               "version.json",
                                               {},
                                               "Could not save version.json: could not write "}),
                         [](const auto& info) { return info.param.label; });

// The room a run needs is judged before anything is fetched. On a disk too small nothing is
// asked for or written, the player reads how much to free, and what is installed stays
// playable; with room enough the same update runs.
TEST_F(HostileUpdate, TheDiskIsCheckedForRoomBeforeAnythingIsFetched) {
    const fs::path old_install = install;
    for (const auto& [size, fits] : {std::pair{"300k", false}, std::pair{"2m", true}}) {
        SCOPED_TRACE(size);
        SmallDisk disk(root.path() / (std::string("disk-") + size), size);
        if (!disk.mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                         << "): the disk space cases need root";
        install = disk.at / "game";
        fs::copy(old_install, install, fs::copy_options::recursive);
        const auto before = snapshot(install);
        const std::size_t fetched_before = server.seen_below("/main/files/").size();

        Run r = run();

        if (fits) {
            EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
            EXPECT_EQ(test::read_file(install / "packed/world.dat"), kNew[2].content);
            continue;
        }
        EXPECT_EQ(r.outcome, UpdateOutcome::NoSpace) << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(r.final.ready);
        const std::string prefix = "[LAUNCHER] Not enough disk space in " + install.string() + ": ";
        const auto line = std::find_if(r.lines.begin(), r.lines.end(),
                                       [&](const std::string& l) { return l.starts_with(prefix); });
        ASSERT_NE(line, r.lines.end()) << ::testing::PrintToString(r.lines);
        std::uint64_t needed = 0, available = 0;
        ASSERT_EQ(std::sscanf(line->c_str() + prefix.size(), "%lu bytes needed, %lu available",
                              &needed, &available),
                  2)
            << *line;
        EXPECT_GT(needed, available);
        // The new world.dat is written whole beside the old one before it replaces it.
        EXPECT_GE(needed, kNew[2].content.size());
        EXPECT_EQ(r.final.status,
                  "Not enough disk space: " + size_text(needed - available) + " more needed");
        EXPECT_EQ(server.seen_below("/main/files/").size(), fetched_before);
        EXPECT_EQ(snapshot(install), before);
    }
}

#ifdef VXR_UPDATE_TOOL
// The headless updater, killed at random moments of a multi-file update with a large
// version.json: whatever the moment, every file is old or new, the record is whole, and the
// next run completes and leaves no partial file.
TEST_F(HostileUpdate, KilledAtRandomMomentsLosesNothing) {
    std::vector<Entry> release = kNew;
    release.push_back({"data/a.pak", std::string(4u << 20, 'a')});
    release.push_back({"data/b.pak", std::string(3u << 20, 'b')});
    release.push_back({"data/c.pak", std::string(2u << 20, 'c')});
    test::write_file(install / "data/retired.txt", "retired");
    publish(release, {"data/retired.txt"});
    contents["data/retired.txt"] = {"retired"};
    new_doc["update_message"] = std::string(4u << 20, 'm'); // a large version.json
    server.route("/main/manifest.json", Route{200, test::signed_doc(new_doc, signer)});
    for (const auto& e : release) {
        Route r{200, e.content};
        r.etag = "\"" + sha256_hex(e.content).substr(0, 16) + "\"";
        r.honour_ranges = true;
        server.route("/main/files/" + download_path(e.key), r);
    }
    const auto outside_before = snapshot(outside);
    const std::string old_record = test::read_file(install / "version.json");
    auto reset = [&] {
        fs::remove_all(install);
        for (const auto& e : kOld)
            test::write_file(install / e.key, e.content);
        fs::permissions(install / "vxr-client", fs::perms(0755));
        test::write_file(install / "data/retired.txt", "retired");
        test::write_file(install / "version.json", old_record);
    };
    // Kills also come a little after the run would have ended, when nothing is left to lose.
    test::kill_at_random_moments(update_tool_words(), reset, 20, 1.2, [&](int) {
        expect_nothing_lost(outside_before, /*partials_allowed=*/true);

        Run next = run();
        EXPECT_EQ(next.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(next.lines);
        for (const auto& e : release)
            EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
        // Deletions come with a run that fetched something. A kill after the last file was in
        // place but before the deletions leaves the next run nothing to fetch, and so the
        // retired file stays until a release that changes files.
        if (has_line(next.lines, "Files to update")) {
            EXPECT_FALSE(fs::exists(install / "data/retired.txt"));
        }
        expect_nothing_lost(outside_before);
        EXPECT_EQ(parse_manifest(test::read_file(install / "version.json")).value(),
                  parse_manifest(new_doc.dump()).value());
    });
}

// Killed once it says it is saving version.json, that is after the one flush of every file
// it installed and before (or while) the record is written: the files are all there, so the
// next run fetches nothing and only records the release.
TEST_F(HostileUpdate, KilledBetweenTheFlushAndTheRecordLeavesNothingToFetch) {
    std::vector<Entry> release = kNew;
    for (int i = 0; i < 40; ++i)
        release.push_back(
            {"data/part" + std::to_string(i) + ".pak", std::string(50'000, 'a' + i % 26)});
    publish(release);
    const auto outside_before = snapshot(outside);
    std::vector<std::string> words = update_tool_words();
    std::vector<char*> argv = argv_of(words);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);

    const std::string marker = "All downloads and verification passed";
    std::string said;
    char block[4096];
    bool seen = false;
    while (!seen) {
        const ssize_t got = ::read(pipe_fds[0], block, sizeof block);
        if (got <= 0)
            break;
        said.append(block, static_cast<std::size_t>(got));
        seen = said.find(marker) != std::string::npos;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(pipe_fds[0]);
    ASSERT_TRUE(seen) << said;
    for (const auto& e : release)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
    // The kill may land while version.json's temporary file is being written.
    expect_nothing_lost(outside_before, /*partials_allowed=*/true);

    Run next = run();
    EXPECT_EQ(next.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(next.lines);
    EXPECT_FALSE(has_line(next.lines, "Files to update")) << ::testing::PrintToString(next.lines);
    EXPECT_FALSE(has_line(next.lines, "Download START")) << ::testing::PrintToString(next.lines);
    EXPECT_EQ(parse_manifest(test::read_file(install / "version.json")).value(),
              parse_manifest(new_doc.dump()).value());
    expect_nothing_lost(outside_before);
}
#endif

} // namespace
} // namespace vxr::update
