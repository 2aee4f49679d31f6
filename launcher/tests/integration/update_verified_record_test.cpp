// A start that trusts what the launcher verified: the update worker and its record of
// verified files against a fake update server on loopback, with the installed files changed
// behind its back in the ways a player, a tool or a disk can change them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "platform/encoding.hpp"
#include "release_support.hpp"
#include "transfer/digest.hpp"
#include "update/manifest.hpp"
#include "update/own_names.hpp"
#include "update/update_worker.hpp"
#include "update/verified_record.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using test::Entry;

// Serves /main/manifest.json and /main/files/{path}, and says which files were asked for.
// `on_file` runs as a file is requested, for a test that changes the installation while a
// run is under way.
class ReleaseServer {
  public:
    ReleaseServer() {
        server_.http.Get("/main/manifest.json",
                         [this](const httplib::Request&, httplib::Response& res) {
                             std::lock_guard guard(lock_);
                             res.set_content(manifest_, "application/json");
                         });
        server_.http.Get(R"(/main/files/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             std::function<void(const std::string&)> hook;
                             {
                                 std::lock_guard guard(lock_);
                                 requested_.push_back(req.matches[1].str());
                                 hook = on_file;
                             }
                             if (hook)
                                 hook(req.matches[1].str());
                             std::lock_guard guard(lock_);
                             auto it = files_.find(req.matches[1].str());
                             if (it == files_.end()) {
                                 res.status = 404;
                                 return;
                             }
                             res.set_content(it->second, "application/octet-stream");
                         });
        server_.start();
    }
    void publish(const std::vector<Entry>& entries, const test::Signer& signer) {
        std::lock_guard guard(lock_);
        manifest_ = test::signed_doc(test::manifest_json(entries), signer);
        for (const auto& e : entries)
            files_[download_path(e.key)] = e.content;
    }
    // The files asked for since the last call, sorted.
    std::vector<std::string> take_requests() {
        std::lock_guard guard(lock_);
        auto out = std::move(requested_);
        requested_.clear();
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string url() const { return server_.url("/main"); }
    void set_hook(std::function<void(const std::string&)> hook) {
        std::lock_guard guard(lock_);
        on_file = std::move(hook);
    }

  private:
    std::mutex lock_;
    std::string manifest_;
    std::map<std::string, std::string> files_;
    std::vector<std::string> requested_;
    std::function<void(const std::string&)> on_file;
    test::TestServer server_;
};

const std::vector<Entry> kRelease = {
    {"vxr-client", "client binary v2"},
    {"data/config.ini", "[video]\nfullscreen=1\n"},
    {"packed/world.dat", std::string(200'000, 'w')},
};

std::uint64_t release_bytes(const std::vector<Entry>& entries) {
    std::uint64_t n = 0;
    for (const auto& e : entries)
        n += e.content.size();
    return n;
}

std::int64_t ns_of(const timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

std::int64_t changed_ns(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return ns_of(st.st_ctim);
}

class VerifiedStart : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        install = root.path() / "game";
        fs::create_directories(install);
        server.publish(kRelease, signer);
    }

    UpdateConfig config(Verify verify) const {
        UpdateConfig c;
        c.install_dir = install;
        c.update_base_url = server.url();
        c.update_fallback_url = server.url();
        c.public_key = signer.public_key;
        c.verify = verify;
        return c;
    }

    test::WorkerResult run(Verify verify = Verify::WhatChanged) {
        WorkerOptions options;
        options.download.retry_pause = std::chrono::milliseconds(0);
        return test::run_worker(config(verify), options);
    }

    // The first start: every file fetched, then the record aged past the racy margin.
    void install_release() {
        auto first = run();
        ASSERT_EQ(first.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(first.lines);
        ASSERT_EQ(server.take_requests().size(), kRelease.size());
        age_record();
    }

    fs::path record_path() const { return install / kVerifiedRecord; }
    VerifiedRecord record() const {
        auto decoded = decode_verified_record(test::read_file(record_path()));
        EXPECT_TRUE(decoded.has_value()) << decoded.error();
        return decoded.value_or(VerifiedRecord{});
    }
    void write_record(const VerifiedRecord& r) const {
        test::write_file(record_path(), encode_verified_record(r));
    }
    // The record as if it had been written well after every file it names last changed:
    // what a later start sees once the racy margin has passed, without waiting for it.
    void age_record() const {
        VerifiedRecord r = record();
        std::int64_t latest = 0;
        for (const auto& [key, file] : r.files)
            latest = std::max(latest, file.identity.changed_ns);
        r.written_ns = latest + kRacyMarginNs + 1;
        write_record(r);
    }
    // Waits until the file system's clock has moved past `ns`, so that a change made now
    // gets a change time of its own and not the one a file already has.
    void wait_for_clock_past(std::int64_t ns) const {
        const fs::path probe = root.path() / "clock-probe";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            test::write_file(probe, "tick");
            if (changed_ns(probe) > ns)
                return;
        }
        FAIL() << "the file system's clock did not move";
    }
    static std::size_t lines_naming_record(const std::vector<std::string>& lines) {
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](auto& l) {
            return l.find(kVerifiedRecord) != std::string::npos;
        }));
    }

    test::TempDir root{"vxr-verified"};
    fs::path install;
    test::Signer signer;
    ReleaseServer server;
};

TEST_F(VerifiedStart, AStartWhereNothingChangedReadsNoFileWhileVerifyingEverythingReadsEvery) {
    ASSERT_NO_FATAL_FAILURE(install_release());
    EXPECT_EQ(record().files.size(), kRelease.size());
    const std::string aged = test::read_file(record_path());

    auto calm = run();
    EXPECT_EQ(calm.outcome, UpdateOutcome::Ready);
    EXPECT_EQ(calm.final.files_hashed, 0u);
    EXPECT_EQ(calm.final.bytes_hashed, 0u);
    EXPECT_TRUE(server.take_requests().empty());
    EXPECT_EQ(lines_naming_record(calm.lines), 0u) << ::testing::PrintToString(calm.lines);
    // Nothing was read, so nothing new is known: the record stays as it was.
    EXPECT_EQ(test::read_file(record_path()), aged);

    auto every = run(Verify::Everything);
    EXPECT_EQ(every.outcome, UpdateOutcome::Ready);
    EXPECT_EQ(every.final.files_hashed, kRelease.size());
    EXPECT_EQ(every.final.bytes_hashed, release_bytes(kRelease));
    EXPECT_TRUE(server.take_requests().empty());
    // Renewed: stamped now, naming every file again.
    EXPECT_NE(record().written_ns, decode_verified_record(aged).value().written_ns);
    EXPECT_EQ(record().files, decode_verified_record(aged).value().files);
}

// vxr-update reads every byte when asked to and renews the record; otherwise it trusts it.
TEST_F(VerifiedStart, TheHeadlessUpdaterVerifiesEverythingWhenAsked) {
    ASSERT_NO_FATAL_FAILURE(install_release());
    for (const bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "--verify" : "no flag");
        const std::string before = test::read_file(record_path());
        std::vector<std::string> words = {
            VXR_UPDATE_TOOL,
            "--install-dir",
            install.string(),
            "--update-url",
            server.url(),
            "--public-key",
            platform::hex_encode(
                std::string_view(reinterpret_cast<const char*>(signer.public_key.data()),
                                 signer.public_key.size()))};
        if (verify)
            words.push_back("--verify");
        const pid_t pid = test::spawn_silenced(words);
        ASSERT_GT(pid, 0);
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(test::read_file(record_path()) != before, verify);
        EXPECT_TRUE(server.take_requests().empty());
        age_record();
    }
}

// ---- Changes the record must notice ---------------------------------------------------------

struct Change {
    const char* label;
    std::string key;
    std::function<void(const fs::path& file, const fs::path& outside)> make;
    bool fetched;         // fetched again at the next start
    bool repaired;        // the fetched file could take its place
    std::uint64_t hashed; // files read at that start
};

void set_modified(const fs::path& p, const timespec& modified) {
    const timespec times[2] = {modified, modified};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

timespec modified_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

// Bytes changed where they lie, size kept and the modification time put back, as `touch -r`
// would: only the change time, which nobody can set back, tells.
void change_in_place(const fs::path& file) {
    const timespec was = modified_of(file);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "X", 1, 100), 1);
    ::close(fd);
    set_modified(file, was);
}

class VerifiedStartChanges : public VerifiedStart, public ::testing::WithParamInterface<Change> {};

TEST_P(VerifiedStartChanges, AreNoticedAtTheNextStartAndRepaired) {
    const Change& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(install_release());
    auto calm = run();
    ASSERT_EQ(calm.final.files_hashed, 0u) << "the record was not trusted to begin with";

    const fs::path file = install / c.key;
    wait_for_clock_past(changed_ns(file));
    const fs::path outside = root.path() / "outside";
    c.make(file, outside);

    auto next = run();
    EXPECT_EQ(server.take_requests(), c.fetched ? std::vector<std::string>{download_path(c.key)}
                                                : std::vector<std::string>{});
    EXPECT_EQ(next.final.files_hashed, c.hashed);
    if (!c.repaired) {
        // A folder is not removed to make room: the file fails, and the record does not
        // name it.
        EXPECT_EQ(next.outcome, UpdateOutcome::FilesFailed);
        EXPECT_FALSE(record().files.contains(c.key));
        return;
    }
    EXPECT_EQ(next.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(next.lines);
    const auto wanted =
        std::find_if(kRelease.begin(), kRelease.end(), [&](auto& e) { return e.key == c.key; });
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(test::read_file(file), wanted->content);

    // Whatever was repaired is recorded anew and trusted once the margin has passed.
    age_record();
    EXPECT_EQ(run().final.files_hashed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedStartChanges,
    ::testing::Values(
        Change{"ChangedInPlaceWithItsTimePutBack", "packed/world.dat",
               [](const fs::path& f, const fs::path&) { change_in_place(f); }, true, true, 1},
        Change{"ReplacedByAnotherOfTheSameSizeAndTimes", "packed/world.dat",
               [](const fs::path& f, const fs::path&) {
                   const timespec was = modified_of(f);
                   const fs::path twin = f.parent_path() / "twin";
                   test::write_file(twin, std::string(200'000, 'v'));
                   set_modified(twin, was);
                   fs::rename(twin, f);
               },
               true, true, 1},
        Change{"Truncated", "packed/world.dat",
               [](const fs::path& f, const fs::path&) { fs::resize_file(f, 100'000); }, true, true,
               1},
        Change{"Deleted", "data/config.ini",
               [](const fs::path& f, const fs::path&) { fs::remove(f); }, true, true, 0},
        Change{"MadeADirectory", "data/config.ini",
               [](const fs::path& f, const fs::path&) {
                   fs::remove(f);
                   fs::create_directory(f);
               },
               true, false, 0},
        // A link is never followed, even to the right bytes: it is fetched as a file again.
        Change{"MadeASymlink", "data/config.ini",
               [](const fs::path& f, const fs::path& outside) {
                   test::write_file(outside, test::read_file(f));
                   fs::remove(f);
                   fs::create_symlink(outside, f);
               },
               true, true, 0},
        Change{"ExecutableNoLonger", "vxr-client",
               [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms(0644)); },
               true, true, 0},
        // Another mode keeps the bytes: read once to be sure, and kept.
        Change{"ModeChanged", "data/config.ini",
               [](const fs::path& f, const fs::path&) { fs::permissions(f, fs::perms(0600)); },
               false, true, 1}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The racy margin ----------------------------------------------------------------------

// A record that names a file's very identity still does not vouch for it when the file last
// changed within the margin of the record's writing: a change in that same tick of the clock
// would have left the identity as it was.
TEST_F(VerifiedStart, AFileThatChangedCloseToTheRecordsWritingIsReadAgain) {
    ASSERT_NO_FATAL_FAILURE(install_release());
    const fs::path file = install / "data/config.ini";
    wait_for_clock_past(changed_ns(file));
    test::write_file(file, kRelease[1].content); // the same bytes, written again
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);

    struct Case {
        const char* label;
        std::int64_t written_after_change;
        std::uint64_t hashed;
    };
    const Case cases[] = {
        {"in the same instant", 0, 1},
        {"within the margin", kRacyMarginNs / 2, 1},
        {"at the margin", kRacyMarginNs, 1},
        {"past the margin", kRacyMarginNs + 1, 0},
    };
    // The other files are left out of the record, so they are read at every start.
    const VerifiedFile entry{*transfer::digest_from_hex(transfer::sha256_hex(kRelease[1].content)),
                             platform::identity_of(st)};
    const std::uint64_t others = release_bytes(kRelease) - kRelease[1].content.size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        VerifiedRecord r = record();
        r.files = {{"data/config.ini", entry}};
        r.written_ns = ns_of(st.st_ctim) + c.written_after_change;
        write_record(r);
        auto next = run();
        EXPECT_EQ(next.final.files_hashed, 2 + c.hashed);
        EXPECT_EQ(next.final.bytes_hashed, others + c.hashed * kRelease[1].content.size());
        EXPECT_TRUE(server.take_requests().empty());
    }
}

// ---- Records that cannot be trusted ---------------------------------------------------------

struct Damage {
    const char* label;
    // Done to the installation after the first start.
    std::function<void(VerifiedStart& t, const fs::path& record, const fs::path& outside)> make;
    std::size_t lines; // lines that name the record
    bool sound_after;  // a sound record was written
};

class VerifiedStartDamage : public VerifiedStart, public ::testing::WithParamInterface<Damage> {
  public:
    void move_installation_to_a_copy() {
        const fs::path old = root.path() / "game-old";
        fs::rename(install, old);
        fs::copy(old, install, fs::copy_options::recursive);
        fs::permissions(install / "vxr-client", fs::perms(0755));
    }
};

TEST_P(VerifiedStartDamage, MeansEveryFileIsReadSaidOnceAndASoundRecordWritten) {
    const Damage& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(install_release());
    c.make(*this, record_path(), root.path() / "outside");

    auto next = run();
    EXPECT_EQ(next.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(next.lines);
    EXPECT_EQ(next.final.files_hashed, kRelease.size());
    EXPECT_TRUE(server.take_requests().empty());
    EXPECT_EQ(lines_naming_record(next.lines), c.lines) << ::testing::PrintToString(next.lines);
    if (!c.sound_after)
        return;
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(record_path())));
    EXPECT_EQ(record().files.size(), kRelease.size());
    age_record();
    EXPECT_EQ(run().final.files_hashed, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VerifiedStartDamage,
    ::testing::Values(
        // A first start finds none: nothing to say.
        Damage{"Missing", [](auto&, const fs::path& r, auto&) { fs::remove(r); }, 0, true},
        Damage{"Empty", [](auto&, const fs::path& r, auto&) { test::write_file(r, ""); }, 1, true},
        Damage{"Truncated",
               [](auto&, const fs::path& r, auto&) {
                   const std::string whole = test::read_file(r);
                   test::write_file(r, whole.substr(0, whole.size() / 2));
               },
               1, true},
        Damage{"FromACopiedInstallation",
               [](VerifiedStart& t, auto&, auto&) {
                   static_cast<VerifiedStartDamage&>(t).move_installation_to_a_copy();
               },
               1, true},
        Damage{"ASymlinkToASoundRecord",
               [](auto&, const fs::path& r, const fs::path& outside) {
                   fs::rename(r, outside);
                   fs::create_symlink(outside, r);
               },
               1, true},
        Damage{"AFifo",
               [](auto&, const fs::path& r, auto&) {
                   fs::remove(r);
                   ASSERT_EQ(::mkfifo(r.c_str(), 0600), 0);
               },
               1, true},
        // Nothing can be written in a folder's place: said, and the start goes on.
        Damage{"ADirectory",
               [](auto&, const fs::path& r, auto&) {
                   fs::remove(r);
                   fs::create_directories(r / "inside");
               },
               2, false},
        Damage{"AHundredMegabytesOfNoise",
               [](auto&, const fs::path& r, auto&) {
                   std::mt19937_64 random(7);
                   std::string noise(std::size_t{100} << 20, '\0');
                   for (std::size_t i = 0; i + 8 <= noise.size(); i += 8) {
                       const std::uint64_t word = random();
                       std::memcpy(noise.data() + i, &word, 8);
                   }
                   test::write_file(r, noise);
               },
               1, true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- The verification pass ----------------------------------------------------------------

// A run that fetches one file trusts the plan for the others, except one changed while the
// run was under way: that one is read again, found damaged and repaired.
TEST_F(VerifiedStart, TheVerificationPassReadsWhatChangedSinceThePlan) {
    ASSERT_NO_FATAL_FAILURE(install_release());
    std::vector<Entry> release = kRelease;
    release[2].content = std::string(200'000, 'W');
    server.publish(release, signer);
    const fs::path config = install / "data/config.ini";
    std::once_flag changed;
    server.set_hook([&](const std::string& path) {
        if (path == "world.dat")
            std::call_once(changed, [&] {
                wait_for_clock_past(changed_ns(config));
                change_in_place(config);
            });
    });

    auto r = run();
    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(server.take_requests(), (std::vector<std::string>{"data/config.ini", "world.dat"}));
    EXPECT_NE(std::find(r.lines.begin(), r.lines.end(),
                        "[LAUNCHER] Verification failed for data/config.ini \u2014 hash mismatch, "
                        "will re-download"),
              r.lines.end())
        << ::testing::PrintToString(r.lines);
    // The old world.dat in the plan and config.ini in the verification pass; the client and
    // the new world.dat, hashed as it was written, are not read.
    EXPECT_EQ(r.final.files_hashed, 2u);
    EXPECT_EQ(test::read_file(config), kRelease[1].content);
    EXPECT_EQ(test::read_file(install / "packed/world.dat"), release[2].content);
}

} // namespace
} // namespace vxr::update
