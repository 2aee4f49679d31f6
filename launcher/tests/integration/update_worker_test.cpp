// The update worker against a fake update server on loopback: news, signed manifests at a
// main and a fallback address, and files under /{prefix}/files/.

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "release_support.hpp"
#include "transfer/digest.hpp"
#include "transfer/download.hpp"
#include "update/manifest.hpp"
#include "update/signing.hpp"
#include "update/update_worker.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace transfer;
using test::Entry;
using test::lines_starting;
using test::manifest_json;
using test::signed_doc;
using test::Signer;

// Serves /{prefix}/news.txt, /{prefix}/manifest.json and /{prefix}/files/{path}.
class UpdateServer {
  public:
    // Both routes are registered before start(), so no request can arrive while a handler is still
    // missing. The handlers capture this and run while the test thread does other work, so they
    // take lock_ before they touch the maps or the request log.
    UpdateServer() {
        // The prefix has to be lower-case letters, which "main", "fallback" and "cdn" are; a
        // prefix with a digit or a dash would match neither route. Documents are looked up by the
        // full request path, so the main and the fallback address can answer differently.
        server_.http.Get(R"(/([a-z]+)/(news\.txt|manifest\.json))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard guard(lock_);
                             // Logged before the lookup, so requests that end in 404 are in the
                             // log as well.
                             requests_.push_back(req.path);
                             auto it = documents_.find(req.path);
                             if (it == documents_.end()) {
                                 res.status = 404;
                                 return;
                             }
                             // The stored status goes out together with the stored body, which
                             // lets a test send an error page with a 500.
                             res.status = it->second.first;
                             res.set_content(it->second.second, "text/plain; charset=utf-8");
                         });
        // Group 2 is the path below files/ and is the lookup key, so a file is found under
        // whatever prefix it is asked for. The prefix survives in the request log alone, which is
        // where tests read which base address was used.
        server_.http.Get(R"(/([a-z]+)/files/(.*))",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             std::lock_guard guard(lock_);
                             requests_.push_back(req.path);
                             auto it = files_.find(req.matches[2].str());
                             // The failure count is checked before the file's existence. With
                             // fail_first(p, 2), two requests for p get 500 and the third gets the
                             // content, or 404 if nothing was served under p.
                             if (auto left = failing_.find(req.matches[2].str());
                                 left != failing_.end() && left->second > 0) {
                                 --left->second;
                                 res.status = 500;
                                 return;
                             }
                             if (it == files_.end()) {
                                 res.status = 404;
                                 return;
                             }
                             res.set_content(it->second, "application/octet-stream");
                         });
        server_.start();
    }

    // The path is the whole request path with its leading slash, such as "/main/manifest.json". A
    // second call for the same path replaces the first, which is how a test publishes a new
    // release between two runs.
    void document(const std::string& path, int status, std::string body) {
        std::lock_guard guard(lock_);
        documents_[path] = {status, std::move(body)};
    }
    // Files by download path, as every prefix serves them.
    void file(const std::string& download_path, std::string content) {
        std::lock_guard guard(lock_);
        files_[download_path] = std::move(content);
    }
    // The next `times` requests for a file fail with 500 Internal Server Error.
    void fail_first(const std::string& download_path, int times) {
        // The count is set and not added to, so calling this with 0 clears what an earlier case
        // left behind.
        std::lock_guard guard(lock_);
        failing_[download_path] = times;
    }
    // A launcher entry is served as plain "vxr-launcher" whatever folder its key names; other
    // entries go under download_path, which makes "packed/world.dat" available as "world.dat".
    // This method must not take lock_ itself, because file() locks it per entry and std::mutex is
    // not recursive.
    void serve(const std::vector<Entry>& entries) {
        for (const auto& e : entries)
            file(is_launcher_entry(e.key) ? "vxr-launcher" : download_path(e.key), e.content);
    }
    // Returns the requests for files since the server was made, with repeats and failed attempts
    // included. The log is not cleared by reading, so a test with several runs compares against
    // the running total or subtracts an earlier count. Sorting makes the result independent of the
    // order in which parallel downloads arrive.
    std::vector<std::string> file_requests() {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& r : requests_)
            if (r.find("/files/") != std::string::npos)
                out.push_back(r);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string url(const std::string& prefix) const { return server_.url("/" + prefix); }

  private:
    // Guards the four containers below, which the test thread fills and reads while handler
    // threads use them.
    std::mutex lock_;
    std::map<std::string, std::pair<int, std::string>> documents_;
    std::map<std::string, std::string> files_;
    // Failures still to be sent, by download path; the file handler counts them down to zero.
    std::map<std::string, int> failing_;
    std::vector<std::string> requests_;
    // Declared last so that it is constructed after the containers its handlers use and destroyed
    // before them.
    test::TestServer server_;
};

// What one run left for the test to look at. Unlike test::WorkerResult it also keeps the status
// changes along the way, which the tests on captions and progress need.
struct WorkerRun {
    UpdateOutcome outcome;
    StatusSnapshot final;
    // The snapshots handed to the status callback, in the order they came; neighbours can share a
    // status text and differ in progress.
    std::vector<StatusSnapshot> changes;
    std::vector<std::string> lines;
};

// Gives each test its own temporary installation, signing key and server. Tests publish a
// manifest, arrange files on disk, call run() and then compare the disk, the request log and the
// narrated lines.
class UpdateWorker : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        // The folder's name matters: the DevMode cases show that an installation in a folder
        // called "release", "debug" or "packed" is treated as a development one, where nothing is
        // downloaded.
        install = root.path() / "game";
        fs::create_directories(install);
    }

    // Reads install at the moment of the call, so a test that moves the installation has to assign
    // install before it calls run() or config().
    UpdateConfig config() const {
        UpdateConfig c;
        c.install_dir = install;
        c.update_base_url = server.url("main");
        c.update_fallback_url = server.url("fallback");
        c.public_key = signer.public_key;
        return c;
    }

    // Collects status changes through a callback and the narration through the captured standard
    // error. The callback writes into out by reference, so out is declared before status and
    // outlives it.
    WorkerRun run(UpdateConfig c) {
        WorkerRun out;
        WorkerOptions options;
        // Retries follow one another without a pause, which keeps tests with failing downloads
        // short.
        options.download.retry_pause = std::chrono::milliseconds(0);
        auto status =
            make_update_status([&](const StatusSnapshot& s) { out.changes.push_back(s); });
        test::StderrCapture capture;
        out.outcome = run_update_worker(status, std::move(c), options);
        // The capture ends before the lines are read, so whatever gtest prints afterwards goes to
        // the real standard error.
        capture.restore();
        out.lines = capture.lines();
        out.final = status->snapshot();
        return out;
    }
    WorkerRun run() { return run(config()); }

    // Publishes at the main address alone. The fallback address has no document and answers 404
    // unless a test gives it one.
    void publish(const json& doc) {
        server.document("/main/manifest.json", 200, signed_doc(doc, signer));
    }
    // As the launcher installs them: executables runnable.
    void install_files(const std::vector<Entry>& entries) {
        // The mode is part of being up to date: a vxr-client with the right bytes and no execute
        // permission is fetched again, which would spoil tests that expect no download.
        for (const auto& e : entries) {
            test::write_file(install / e.key, e.content);
            if (is_executable_name((install / e.key).filename().string()))
                fs::permissions(install / e.key, fs::perms(0755));
        }
    }
    // version.json read back as a record (its file order follows the map, not the document).
    void expect_version_json(const json& doc) {
        // Compares parsed manifests, so key order and spacing do not count. The text checks after
        // it cover what parsing would hide: the signature is not stored, and the file ends at its
        // closing brace without a newline.
        auto written = parse_manifest(test::read_file(install / "version.json"));
        ASSERT_TRUE(written.has_value()) << written.error();
        EXPECT_EQ(*written, parse_manifest(doc.dump()).value());
        const std::string text = test::read_file(install / "version.json");
        EXPECT_EQ(text.find("signature"), std::string::npos);
        EXPECT_TRUE(text.ends_with("}"));
    }
    // Folds runs of the same status into one entry, so changes in progress alone disappear. A
    // status that comes back after a different one is listed again.
    std::vector<std::string> statuses(const WorkerRun& r) {
        std::vector<std::string> out;
        for (const auto& s : r.changes)
            if (out.empty() || out.back() != s.status)
                out.push_back(s.status);
        return out;
    }

    // Declared before the server, so the folder is removed after the server is gone.
    test::TempDir root{"vxr-worker"};
    fs::path install;
    // A key pair for this test; config() passes on its public half. A manifest signed by another
    // Signer therefore fails verification.
    Signer signer;
    UpdateServer server;
};

// One executable at the top, one file in a folder and one packed file, whose download path drops
// "packed/". At 200,000 bytes world.dat is the one entry that does not round to 0.00 MB in the
// plan's lines.
const std::vector<Entry> kRelease = {
    {"vxr-client", "client binary v2"},
    {"data/config.ini", "[video]\nfullscreen=1\n"},
    {"packed/world.dat", std::string(200'000, 'w')},
};

TEST_F(UpdateWorker, EverythingUpToDateOnlyRewritesVersionJson) {
    // Retires packed/old.dat, which is planted below, so the test can tell that the delete list is
    // left alone when no download is planned.
    const json doc = manifest_json(kRelease, {"packed/old.dat"});
    publish(doc);
    // Saved with a byte order mark, which is not part of the first line.
    server.document("/main/news.txt", 200,
                    "\xEF\xBB\xBFPatch 1.4 is live\r\n\r\nNew map: Dunmere\n");
    install_files(kRelease);
    test::write_file(install / "packed/old.dat", "retired");
    test::write_file(install / "packed/extra.dat", "unlisted");
    // Not valid JSON, so the run has to replace it before expect_version_json can parse the file.
    test::write_file(install / "version.json", "stale record");

    WorkerRun r = run();

    EXPECT_TRUE(lines_starting(r.lines, "Files to update").empty());
    // The complete narration of a run with nothing to do. Any further line the worker prints in
    // that case has to be added here.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Install dir: " + install.string(),
                                                 "[LAUNCHER] Manifest signature verified OK"}));
    expect_version_json(doc);
    EXPECT_TRUE(server.file_requests().empty());
    // Nothing was planned, so nothing is deleted or swept.
    EXPECT_TRUE(fs::exists(install / "packed/old.dat"));
    EXPECT_TRUE(fs::exists(install / "packed/extra.dat"));
    EXPECT_EQ(r.outcome, UpdateOutcome::Ready);
    EXPECT_EQ(r.final.status, "Ready to play!");
    EXPECT_EQ(r.final.progress, 1.0f);
    EXPECT_TRUE(r.final.ready);
    EXPECT_FALSE(r.final.error);
    // The byte order mark and the carriage returns are gone, the blank line in the middle is kept,
    // and the final newline adds no empty entry.
    EXPECT_EQ(r.final.news,
              (std::vector<std::string>{"Patch 1.4 is live", "", "New map: Dunmere"}));
    EXPECT_EQ(statuses(r), (std::vector<std::string>{"Connecting to update server...",
                                                     "Checking for updates...", "Ready to play!"}));
    // Stops the test before the index below if the callback was not called often enough.
    ASSERT_GE(r.changes.size(), 2u);
    EXPECT_EQ(r.changes[0].progress, 0.05f);
}

// A manifest of thousands of files is read on two cores while its signature is checked; the
// run is the same as for a short one.
TEST_F(UpdateWorker, AManifestOfThousandsOfFilesIsCheckedLikeAShortOne) {
    std::vector<Entry> release;
    // Spreads the files over ten folders: number 1234 becomes "data/d4/file1234.dat" with the
    // content "1234".
    for (int i = 0; i < 3000; ++i)
        release.push_back({fmt::format("data/d{}/file{:04}.dat", i % 10, i), std::to_string(i)});
    const json doc = manifest_json(release);
    publish(doc);
    ASSERT_GT(doc.dump().size(), 300'000u); // past what one core reads alone
    install_files(release);
    test::write_file(install / release[1234].key, "damaged");
    // The damaged file is the one file the server has. A fetch of some other entry would get a
    // 404, and the outcome would no longer be Ready.
    server.file(release[1234].key, release[1234].content);

    WorkerRun r = run();

    const auto needed = lines_starting(r.lines, "  Need: ");
    ASSERT_EQ(needed.size(), 1u) << ::testing::PrintToString(r.lines);
    // Matched up to the bracket, so the size and hash that follow are not pinned here.
    EXPECT_TRUE(needed[0].starts_with("  Need: " + release[1234].key + " (")) << needed[0];
    EXPECT_EQ(server.file_requests().size(), 1u);
    EXPECT_EQ(test::read_file(install / release[1234].key), release[1234].content);
    expect_version_json(doc);
    EXPECT_EQ(r.outcome, UpdateOutcome::Ready);
}

TEST_F(UpdateWorker, AVersionRecordThatCannotBeWrittenIsAFailureNotReadyToPlay) {
    for (bool up_to_date : {true, false}) {
        SCOPED_TRACE(up_to_date ? "nothing to download" : "fresh install");
        // The second round has to start from an empty installation, without the files and the
        // blocking folder of the first.
        fs::remove_all(install);
        fs::create_directories(install);
        publish(manifest_json(kRelease));
        server.serve(kRelease);
        if (up_to_date)
            install_files(kRelease);
        // A folder where the record goes: the replacing rename cannot succeed.
        fs::create_directories(install / "version.json" / "in the way");

        WorkerRun r = run();

        auto said = lines_starting(r.lines, "Could not save version.json: ");
        ASSERT_EQ(said.size(), 1u);
        EXPECT_NE(said[0].find("could not replace"), std::string::npos) << said[0];
        EXPECT_EQ(r.outcome, UpdateOutcome::FilesFailed);
        // The record counts as one failed file even in the round where the three release files
        // were already in place, so a run that could not save it does not report plain success.
        EXPECT_EQ(r.final.status, "1 file(s) failed to update \u2014 will retry next launch");
        EXPECT_EQ(r.final.error, "Failed: version.json");
        // A failed update is reported, but the player can still start the game.
        EXPECT_TRUE(r.final.ready);
        EXPECT_TRUE(fs::is_directory(install / "version.json"));
        // The temporary file written for the failed replacement has to be cleaned up. This loop
        // looks at the top level of the installation, where version.json would be.
        for (const auto& entry : fs::directory_iterator(install))
            EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    }
}

TEST_F(UpdateWorker, FreshInstallDownloadsEveryFile) {
    const json doc = manifest_json(kRelease);
    publish(doc);
    server.serve(kRelease);

    WorkerRun r = run();

    for (const auto& e : kRelease)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
    expect_version_json(doc);
    // "packed/world.dat" is asked for as "world.dat", while "data/config.ini" keeps its folder:
    // download_path drops the packed/ prefix and the file is still installed under its full key.
    EXPECT_EQ(server.file_requests(),
              (std::vector<std::string>{"/main/files/data/config.ini", "/main/files/vxr-client",
                                        "/main/files/world.dat"}));
    auto summary = lines_starting(r.lines, "Files to update");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0], "Files to update: 3 (3 game files, 0 launcher)");
    auto need = lines_starting(r.lines, "  Need: ");
    std::sort(need.begin(), need.end());
    // The size is in units of 1,048,576 bytes with two decimals: 200,000 / 1,048,576 is 0.19, and
    // the two small files show as 0.00. The hash is cut to its first 16 hex digits. The lines were
    // sorted above because the plan does not follow the order of kRelease.
    EXPECT_EQ(need, (std::vector<std::string>{
                        "  Need: data/config.ini (0.00 MB, hash: " +
                            sha256_hex(kRelease[1].content).substr(0, 16) + "..)",
                        "  Need: packed/world.dat (0.19 MB, hash: " +
                            sha256_hex(kRelease[2].content).substr(0, 16) + "..)",
                        "  Need: vxr-client (0.00 MB, hash: " +
                            sha256_hex(kRelease[0].content).substr(0, 16) + "..)"}));
    EXPECT_EQ(lines_starting(r.lines, "Base URL: "),
              (std::vector<std::string>{"Base URL: " + server.url("main")}));
    EXPECT_EQ(r.lines.back(), "All downloads and verification passed \u2014 saving version.json");
    EXPECT_EQ(r.final.status, "Ready to play!");
    EXPECT_EQ(r.final.progress, 1.0f);

    // The progress steps of the run: downloads at 0.2 + 0.6 i / 3, verification, finishing.
    std::vector<float> download_progress;
    std::vector<std::string> seen;
    // Captions ending in "%)" report progress inside a file and are left out, so download_progress
    // holds one value for the start of each file.
    for (const auto& s : r.changes) {
        if (s.status.starts_with("Downloading: ") && !s.status.ends_with("%)"))
            download_progress.push_back(s.progress);
        seen.push_back(s.status);
    }
    // The floats are compared exactly. The expected values are therefore written as the same float
    // expression and not as 0.4f and 0.6f, which could differ in the last bit.
    EXPECT_EQ(download_progress,
              (std::vector<float>{0.2f, 0.2f + 0.6f * (1.0f / 3.0f), 0.2f + 0.6f * (2.0f / 3.0f)}));
    // Gives the index of the first occurrence, or seen.size() when the status did not appear. The
    // last comparison below demands an index under seen.size(), and the chain of smaller-than
    // checks carries that back, so together they prove that the four statuses appeared, in this
    // order.
    auto at = [&](const std::string& status) {
        return std::find(seen.begin(), seen.end(), status) - seen.begin();
    };
    EXPECT_LT(at("Downloading 3 files..."), at("Verifying files..."));
    EXPECT_LT(at("Verifying files..."), at("Verifying files... (3/3)"));
    EXPECT_LT(at("Verifying files... (3/3)"), at("Finalizing..."));
    EXPECT_LT(at("Finalizing..."), static_cast<long>(seen.size()));
}

TEST_F(UpdateWorker, ChangedFileIsTheOnlyOneFetched) {
    publish(manifest_json(kRelease));
    server.serve(kRelease);
    install_files(kRelease);
    // As long as the released content, with one digit changed, so the size alone does not show the
    // difference; the digest has to.
    test::write_file(install / "data/config.ini", "[video]\nfullscreen=0\n");

    WorkerRun r = run();

    EXPECT_EQ(server.file_requests(), (std::vector<std::string>{"/main/files/data/config.ini"}));
    EXPECT_EQ(test::read_file(install / "data/config.ini"), kRelease[1].content);
    EXPECT_EQ(lines_starting(r.lines, "Files to update"),
              (std::vector<std::string>{"Files to update: 1 (1 game files, 0 launcher)"}));
    EXPECT_EQ(r.final.status, "Ready to play!");
}

TEST_F(UpdateWorker, AClientThatCannotRunIsFetchedAgainExecutable) {
    publish(manifest_json(kRelease));
    server.serve(kRelease);
    install_files(kRelease);
    // The digest matches, so the missing execute permission is the one reason to fetch this file.
    fs::permissions(install / "vxr-client", fs::perms(0644)); // right bytes, not runnable

    WorkerRun r = run();

    EXPECT_EQ(server.file_requests(), (std::vector<std::string>{"/main/files/vxr-client"}));
    EXPECT_EQ(::access((install / "vxr-client").c_str(), X_OK), 0);
    EXPECT_EQ(r.final.status, "Ready to play!");
}

TEST_F(UpdateWorker, DeletesRetiredFilesAndSweepsStalePackedData) {
    std::vector<Entry> entries = kRelease;
    // A second packed file that is listed and present, to show that the sweep spares what the
    // manifest names.
    entries.push_back({"packed/keep.dat", "kept"});
    // The delete list holds a file and a folder. The folder still contains a released file, which
    // deleting it would take along.
    publish(manifest_json(entries, {"packed/old.dat", "data"}));
    server.serve(entries);
    install_files(entries);
    // Deleting and sweeping happen in a run that has something to download; with everything up to
    // date, the two files expected to go would stay.
    test::write_file(install / "vxr-client", "outdated client"); // one planned download
    test::write_file(install / "packed/old.dat", "retired");
    test::write_file(install / "packed/extra.dat", "unlisted");
    test::write_file(install / "packed/notes.txt", "not packed data");

    WorkerRun r = run();

    EXPECT_FALSE(fs::exists(install / "packed/old.dat"));
    EXPECT_FALSE(fs::exists(install / "packed/extra.dat"));
    EXPECT_TRUE(fs::exists(install / "packed/keep.dat"));
    EXPECT_TRUE(fs::exists(install / "packed/world.dat"));
    // Unlisted like extra.dat and in the same folder, but without the .dat ending, so the sweep
    // leaves it.
    EXPECT_TRUE(fs::exists(install / "packed/notes.txt"));
    EXPECT_TRUE(fs::is_directory(install / "data")); // a listed directory is not deleted
    // One line for extra.dat and none for old.dat: the retired file went by way of the delete
    // list, not the sweep.
    EXPECT_EQ(lines_starting(r.lines, "Removing stale file: "),
              (std::vector<std::string>{"Removing stale file: packed/extra.dat"}));
    EXPECT_EQ(r.final.status, "Ready to play!");
}

TEST_F(UpdateWorker, FileDeletedAfterDownloadIsRepaired) {
    // A manifest that both ships and retires a file: the verification pass finds it
    // missing and fetches it again.
    publish(manifest_json(kRelease, {"data/config.ini"}));
    server.serve(kRelease);

    WorkerRun r = run();

    // The download succeeded, the delete list then removed the file, and the verification pass
    // counted it as failed. This works because deletion comes before verification; in the opposite
    // order the file would stay missing.
    EXPECT_EQ(
        lines_starting(r.lines, "[LAUNCHER] 1 files failed"),
        (std::vector<std::string>{"[LAUNCHER] 1 files failed verification, re-downloading..."}));
    EXPECT_EQ(test::read_file(install / "data/config.ini"), kRelease[1].content);
    EXPECT_NE(std::find(statuses(r).begin(), statuses(r).end(), "Repairing: config.ini"),
              statuses(r).end());
    EXPECT_EQ(r.final.status, "Ready to play!");
}

TEST_F(UpdateWorker, OtherPlatformsAreNeitherFetchedNorCounted) {
    // The third field is the platform, and it is compared with its case: "linux" is fetched and
    // "Linux" is not. An entry without a platform is meant for everyone.
    std::vector<Entry> entries = {{"linux-only.so", "linux", "linux"},
                                  {"win.dll", "windows", "windows"},
                                  {"mac.dylib", "mac", "macos"},
                                  {"LINUX-caps", "caps", "Linux"},
                                  {"common.txt", "common"}};
    publish(manifest_json(entries));
    server.serve(entries);

    WorkerRun r = run();

    EXPECT_EQ(server.file_requests(),
              (std::vector<std::string>{"/main/files/common.txt", "/main/files/linux-only.so"}));
    EXPECT_EQ(lines_starting(r.lines, "Files to update"),
              (std::vector<std::string>{"Files to update: 2 (2 game files, 0 launcher)"}));
    EXPECT_FALSE(fs::exists(install / "win.dll"));
    EXPECT_EQ(r.final.status, "Ready to play!");
    // Entries for other platforms are absent from disk, yet they are not reported as failures.
    EXPECT_FALSE(r.final.error);
    // Verification counts all five entries.
    for (const auto& s : statuses(r)) {
        if (s.starts_with("Verifying files... (")) {
            EXPECT_TRUE(s == "Verifying files... (5/5)") << s;
        }
    }
}

// Files fetched side by side and hashed on every core still tell one story in manifest order:
// each file's lines together, its failure right after them, the verification and repair lines
// and the failed names in the manifest's order, and captions that only move forward.
TEST_F(UpdateWorker, ManyFilesWithFailuresInTheMiddleKeepTheManifestOrder) {
    std::vector<Entry> entries;
    for (int i = 0; i < 48; ++i) {
        // Names look like "dir3/f07.bin": one digit for the folder and two for the file, which
        // puts the file's number at positions 6 and 7 of the key.
        const std::string name = fmt::format("dir{}/f{:02}.bin", i % 4, i);
        // Beginning with the file's own name makes the contents differ from one another, so bytes
        // that ended up under the wrong key would fail their digest.
        entries.push_back({name, name + std::string(100'000, static_cast<char>('a' + i % 26))});
        // Old content is in place beforehand, so a file that cannot be fetched is still there with
        // a wrong digest when the verification pass reads it.
        test::write_file(install / name, "old " + name);
    }
    publish(manifest_json(entries));
    // Picks the numbers that leave 3 when divided by 7: 3, 10, 17, 24, 31, 38 and 45. These seven
    // files are not served, so both their download and their repair fail with a 404.
    auto missing = [](const std::string& key) { return std::stoi(key.substr(6, 2)) % 7 == 3; };
    for (const auto& e : entries)
        if (!missing(e.key))
            server.file(e.key, e.content);

    WorkerRun r = run();

    // The manifest's order, as the plan lists it before anything is fetched.
    std::vector<std::string> keys;
    // "  Need: " is 8 characters long; the key runs from there to the bracket before the size. The
    // order of these lines is the reference for the comparisons that follow.
    for (const auto& need : lines_starting(r.lines, "  Need: "))
        keys.push_back(need.substr(8, need.find(" (") - 8));
    ASSERT_EQ(keys.size(), entries.size()) << ::testing::PrintToString(r.lines);
    std::vector<std::string> names, failing_keys, failing_names;
    for (const auto& key : keys) {
        names.push_back(display_name(key));
        if (missing(key)) {
            failing_keys.push_back(key);
            failing_names.push_back(display_name(key));
        }
    }
    // The loop below reads the narration as a sequence: current is the file of the latest
    // "Download START", and the result lines for a download or repair must name that same file.
    // Lines of two parallel downloads mixed together would fail here.
    std::vector<std::string> started, verification_keys, repair_failures;
    std::string current;
    for (const auto& line : r.lines) {
        if (line.starts_with("Download START: ")) {
            // 16 is the length of "Download START: ". The numbers 35 and 17 in the branches below
            // are likewise the lengths of the prefixes they cut off.
            current = line.substr(16, line.find(" -> ") - 16);
            started.push_back(current);
        } else if (line.starts_with("FAILED to download ")) {
            EXPECT_TRUE(line.starts_with("FAILED to download " + current + ": ")) << line;
        } else if (line.starts_with("  OK: ")) {
            EXPECT_TRUE(line.starts_with("  OK: " + current + " ")) << line;
        } else if (line.starts_with("[LAUNCHER] Verification failed for ")) {
            verification_keys.push_back(line.substr(35, line.find(" \u2014") - 35));
        } else if (line.starts_with("FAILED to repair ")) {
            repair_failures.push_back(line.substr(17, line.find(": ") - 17));
            // A repair also begins with a "Download START" line, so current is the file under
            // repair here.
            EXPECT_EQ(repair_failures.back(), current) << line;
        }
    }
    // The first 48 starts are the downloads, in the plan's order; starts after them belong to
    // repairs and are checked through the failure lines.
    EXPECT_EQ(std::vector<std::string>(started.begin(), started.begin() + 48), names);
    EXPECT_EQ(verification_keys, failing_keys);
    EXPECT_EQ(repair_failures, failing_names);
    std::string joined;
    for (const auto& name : failing_names)
        joined += (joined.empty() ? "" : ", ") + name;
    EXPECT_EQ(r.final.error, "Failed: " + joined);

    std::vector<std::string> captions;
    float last_progress = 0.0f;
    std::size_t last_checked = 0;
    for (const auto& s : r.changes) {
        // Progress may stand still but must not go back, although downloads finish in no fixed
        // order.
        EXPECT_GE(s.progress, last_progress) << s.status;
        last_progress = s.progress;
        // Takes the caption that opens a file and skips its percentage updates. Comparing with the
        // previous caption keeps a repeated status from being counted twice.
        if (s.status.starts_with("Downloading: ") && !s.status.ends_with("%)") &&
            (captions.empty() || captions.back() != s.status.substr(13)))
            captions.push_back(s.status.substr(13));
        if (s.status.starts_with("Verifying files... (")) {
            // std::stoul stops at the slash, so "Verifying files... (12/48)" gives 12. The count
            // has to rise strictly, and the check after the loop requires it to end at 48.
            const std::size_t checked = std::stoul(s.status.substr(20));
            EXPECT_GT(checked, last_checked) << s.status;
            last_checked = checked;
        }
    }
    EXPECT_EQ(captions, names);
    EXPECT_EQ(last_checked, keys.size());
}

// Other spellings of a key name the same file; they are refused, so the file is fetched once,
// under its plain key, and nothing fails.
TEST_F(UpdateWorker, OtherSpellingsOfAKeyAreRefusedAndTheFileIsFetchedOnce) {
    // Three MiB of mostly zero bytes, with every 977th byte set to its running number modulo 256,
    // so shifted or swapped stretches change the digest.
    std::string content(3u << 20, '\0');
    for (std::size_t i = 0; i < content.size(); i += 977)
        content[i] = static_cast<char>(i / 977);
    // The first three keys would resolve to the same file on disk. They carry the same content, so
    // the test fails on a second fetch or a FAIL line and not on differing bytes.
    const std::vector<Entry> entries = {{"same/x.bin", content},
                                        {"same/./x.bin", content},
                                        {"same//x.bin", content},
                                        {"other.bin", "other"}};
    publish(manifest_json(entries));
    server.serve(entries);

    WorkerRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(test::read_file(install / "same/x.bin"), content);
    // The space after the name is part of the prefix, so a longer name that begins with x.bin
    // would not match.
    EXPECT_EQ(lines_starting(r.lines, "  OK: x.bin ").size(), 1u);
    EXPECT_TRUE(lines_starting(r.lines, "  FAIL: ").empty()) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(lines_starting(r.lines, "[LAUNCHER] Ignoring manifest key "),
              (std::vector<std::string>{
                  "[LAUNCHER] Ignoring manifest key same/./x.bin: it has a \".\" in it",
                  "[LAUNCHER] Ignoring manifest key same//x.bin: it has an empty name in it"}));
}

// One row describes what the two manifest addresses answer and what the run must make of it. Rows
// use positional initialization, so a new field belongs at the end with a default, as reasons has.
struct SourceCase {
    std::string label;
    std::string main; // "good", "bom-good", "bad-signature", "unsigned", "404", "500", "garbage"
    std::string fallback;
    bool with_base_url;
    UnsignedManifests policy;
    std::string final_status;
    UpdateOutcome outcome;
    std::string files_prefix; // where the files came from; empty: none fetched
    // How many "[LAUNCHER] Manifest verification error: " lines are expected. In the rows below, a
    // refused main manifest gives such a line, while a refused fallback shows up in reasons as
    // "from {fallback} refused: ".
    int verification_lines;
    // Why each address gave no manifest, in order, separated by " | ": each line begins with
    // "[LAUNCHER] Manifest " and the text here, where {main} and {fallback} stand for the two
    // manifest addresses.
    std::string reasons = "";
};

class ManifestSource : public UpdateWorker, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(ManifestSource, PicksTheFirstGoodManifestAndFetchesFromTheBase) {
    const SourceCase& c = GetParam();
    // A second key pair. Its signature is well formed but does not belong to the public key in the
    // config.
    Signer stranger;
    const json doc = manifest_json(
        kRelease, {}, c.with_base_url ? std::optional(server.url("cdn")) : std::nullopt);
    // Sets up both addresses from the row. Kinds that are not spelled out here are status codes,
    // turned into a number by std::stoi, so a misspelt kind makes the test throw.
    for (auto [where, kind] : {std::pair{std::string("main"), c.main}, {"fallback", c.fallback}}) {
        const std::string path = "/" + where + "/manifest.json";
        if (kind == "good")
            server.document(path, 200, signed_doc(doc, signer));
        else if (kind == "bad-signature")
            server.document(path, 200, signed_doc(doc, stranger));
        else if (kind == "bom-good")
            server.document(path, 200, "\xEF\xBB\xBF" + signed_doc(doc, signer));
        else if (kind == "unsigned")
            server.document(path, 200, doc.dump(2));
        else if (kind == "garbage")
            server.document(path, 200, "<html>maintenance</html>");
        else
            server.document(path, std::stoi(kind), "error page");
    }
    // The files are available under all prefixes, so the prefix in the request log shows the base
    // address the worker chose.
    server.serve(kRelease);
    UpdateConfig cfg = config();
    cfg.unsigned_manifests = c.policy;

    WorkerRun r = run(cfg);

    EXPECT_EQ(r.final.status, c.final_status);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_TRUE(r.final.ready);
    EXPECT_EQ(r.final.progress, 1.0f);
    // Running offline is not an error to show the player, even when a manifest was refused.
    EXPECT_FALSE(r.final.error);
    EXPECT_EQ(static_cast<int>(
                  lines_starting(r.lines, "[LAUNCHER] Manifest verification error: ").size()),
              c.verification_lines);
    // Gathers the unavailable lines first and the refused ones after them, whatever their order in
    // the narration. A row with both kinds has to list its reasons in that order, as BothFail
    // does.
    std::vector<std::string> reasons = lines_starting(r.lines, "[LAUNCHER] Manifest not available");
    for (const auto& refused : lines_starting(r.lines, "[LAUNCHER] Manifest from "))
        reasons.push_back(refused);
    std::vector<std::string> expected;
    // Splits reasons at " | ", which is three characters long. In the last part bar is npos, so
    // substr takes the remainder and rest becomes empty, which ends the loop.
    for (std::string rest = c.reasons; !rest.empty();) {
        const auto bar = rest.find(" | ");
        std::string one = "[LAUNCHER] Manifest " + rest.substr(0, bar);
        rest = bar == std::string::npos ? "" : rest.substr(bar + 3);
        // The server's address is known at run time only, so the rows name the two manifest
        // addresses by marks that are replaced here.
        for (const auto& [mark, where] : {std::pair{"{main}", "main"}, {"{fallback}", "fallback"}})
            if (auto at = one.find(mark); at != std::string::npos)
                one.replace(at, std::string(mark).size(),
                            server.url(std::string(where) + "/manifest.json"));
        expected.push_back(one);
    }
    // An ASSERT, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(reasons.size(), expected.size()) << ::testing::PrintToString(reasons);
    for (std::size_t i = 0; i < reasons.size(); ++i)
        EXPECT_TRUE(reasons[i].starts_with(expected[i]))
            << reasons[i] << "\nexpected: " << expected[i];
    auto requests = server.file_requests();
    // Without an accepted manifest nothing may be fetched, and no version.json may appear that
    // would claim an installed release.
    if (c.files_prefix.empty()) {
        EXPECT_TRUE(requests.empty());
        EXPECT_FALSE(fs::exists(install / "version.json"));
    } else {
        ASSERT_EQ(requests.size(), kRelease.size());
        for (const auto& req : requests)
            EXPECT_TRUE(req.starts_with("/" + c.files_prefix + "/files/")) << req;
        EXPECT_TRUE(fs::exists(install / "version.json"));
    }
}

// MainMissingFallbackGood and MainTamperedFallbackGood expect the prefix "main" although the
// manifest came from the fallback: the files' base is the main address unless the manifest carries
// a base URL, as in BaseUrlWins. GarbageThenMissing expects a verification line because a page
// that is no manifest counts as a failed verification, not as a missing document.
INSTANTIATE_TEST_SUITE_P(
    Cases, ManifestSource,
    ::testing::Values(
        SourceCase{"MainGood", "good", "404", false, UnsignedManifests::Refuse, "Ready to play!",
                   UpdateOutcome::Ready, "main", 0},
        SourceCase{"BaseUrlWins", "good", "404", true, UnsignedManifests::Refuse, "Ready to play!",
                   UpdateOutcome::Ready, "cdn", 0},
        SourceCase{"ByteOrderMarkBeforeTheDocument", "bom-good", "404", false,
                   UnsignedManifests::Refuse, "Ready to play!", UpdateOutcome::Ready, "main", 0},
        SourceCase{"MainMissingFallbackGood", "404", "good", false, UnsignedManifests::Refuse,
                   "Ready to play!", UpdateOutcome::Ready, "main", 0,
                   "not available from {main}: HTTP 404 Not Found"},
        SourceCase{"MainTamperedFallbackGood", "bad-signature", "good", false,
                   UnsignedManifests::Refuse, "Ready to play!", UpdateOutcome::Ready, "main", 1},
        SourceCase{"BothFail", "500", "bad-signature", false, UnsignedManifests::Refuse,
                   "Ready to play (offline)", UpdateOutcome::Offline, "", 0,
                   "not available from {main}: HTTP 500 Internal Server Error | from {fallback} "
                   "refused: "},
        SourceCase{"TamperedThenMissing", "bad-signature", "404", false, UnsignedManifests::Refuse,
                   "Ready to play (offline)", UpdateOutcome::Offline, "", 1,
                   "not available from {fallback}: HTTP 404 Not Found"},
        SourceCase{"GarbageThenMissing", "garbage", "404", false, UnsignedManifests::Refuse,
                   "Ready to play (offline)", UpdateOutcome::Offline, "", 1,
                   "not available from {fallback}: HTTP 404 Not Found"},
        SourceCase{"UnsignedRefused", "unsigned", "unsigned", false, UnsignedManifests::Refuse,
                   "Ready to play (offline)", UpdateOutcome::Offline, "", 1,
                   "from {fallback} refused: "},
        SourceCase{"UnsignedAccepted", "unsigned", "404", false,
                   UnsignedManifests::AcceptWithWarning, "Ready to play!", UpdateOutcome::Ready,
                   "main", 0}),
    [](const auto& info) { return info.param.label; });

TEST_F(UpdateWorker, UnreachableServerEndsOffline) {
    UpdateConfig cfg = config();
    // Nothing is expected to listen on port 1 of loopback, so connecting fails at once instead of
    // running into a timeout.
    cfg.update_base_url = "http://127.0.0.1:1/update";
    cfg.update_fallback_url = "http://127.0.0.1:1/fallback";
    WorkerRun r = run(cfg);
    // Each address says why: here the network error.
    auto reasons = lines_starting(r.lines, "[LAUNCHER] Manifest not available from ");
    ASSERT_EQ(reasons.size(), 2u);
    for (const std::string where : {"update", "fallback"}) {
        const std::string start = "[LAUNCHER] Manifest not available from http://127.0.0.1:1/" +
                                  where + "/manifest.json: ";
        // One line per address, and it must be longer than its fixed beginning. The text of the
        // network error itself is not pinned, because it depends on the system.
        EXPECT_EQ(std::count_if(reasons.begin(), reasons.end(),
                                [&](const std::string& l) {
                                    return l.starts_with(start) && l.size() > start.size();
                                }),
                  1);
    }
    EXPECT_EQ(r.final.status, "Ready to play (offline)");
    EXPECT_EQ(r.outcome, UpdateOutcome::Offline);
    // The news could not be fetched either, so the built-in text takes its place.
    EXPECT_EQ(r.final.news, default_news());
    EXPECT_TRUE(r.final.ready);
    EXPECT_FALSE(r.final.error);
}

// One row of a release with a launcher and one game file, either of which the server may lack.
struct LauncherCase {
    std::string label;
    std::string launcher_key;
    bool serve_launcher;
    bool serve_game_file;
    std::string final_status;
    UpdateOutcome outcome;
    std::optional<std::string> error;
    // Whether update_launcher.sh is written; the same flag is the expected value of
    // restart_required, since the two go together.
    bool script;
    // Whether version.json may exist afterwards; it is withheld as soon as one of the two files
    // failed.
    bool version_json;
};

class LauncherUpdate : public UpdateWorker, public ::testing::WithParamInterface<LauncherCase> {};

TEST_P(LauncherUpdate, StagesTheNewLauncherOnlyWhenItArrived) {
    const LauncherCase& c = GetParam();
    const std::vector<Entry> entries = {{c.launcher_key, "#!/bin/sh\necho new launcher\n"},
                                        {"vxr-client", "client v3"}};
    publish(manifest_json(entries));
    if (c.serve_launcher)
        server.file("vxr-launcher", entries[0].content);
    if (c.serve_game_file)
        server.file("vxr-client", entries[1].content);
    // Differs from the released launcher, so the plan contains a launcher update in each row.
    test::write_file(install / "vxr-launcher", "running launcher");

    WorkerRun r = run();

    EXPECT_EQ(r.final.status, c.final_status);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.final.error, c.error);
    EXPECT_EQ(r.final.restart_required, c.script);
    EXPECT_TRUE(r.final.ready);
    EXPECT_EQ(r.final.progress, 1.0f);
    EXPECT_EQ(fs::exists(install / "update_launcher.sh"), c.script);
    EXPECT_EQ(fs::exists(install / "version.json"), c.version_json);
    // The worker leaves the running launcher alone and puts the new one beside it as
    // vxr-launcher.update; swapping the two is the script's work after the restart.
    EXPECT_EQ(test::read_file(install / "vxr-launcher"), "running launcher");
    if (c.serve_launcher) {
        EXPECT_EQ(test::read_file(install / "vxr-launcher.update"), entries[0].content);
        EXPECT_NE(
            std::find(statuses(r).begin(), statuses(r).end(), "Downloading launcher update..."),
            statuses(r).end());
    }
    EXPECT_EQ(lines_starting(r.lines, "Files to update"),
              (std::vector<std::string>{"Files to update: 2 (1 game files, 1 launcher)"}));
}

// StagedWhileAGameFileFailed shows which result wins: the restart is asked for and no error is
// shown, but version.json is held back, so the missing game file is not recorded as installed. In
// LauncherDownloadFailed the client arrived, yet without a new launcher there is no script, and
// the run ends as FilesFailed.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherUpdate,
    ::testing::Values(LauncherCase{"Staged", "vxr-launcher", true, true,
                                   "Restart required to complete update",
                                   UpdateOutcome::RestartRequired, std::nullopt, true, true},
                      LauncherCase{"StagedFromSubdirectoryKey", "bin/vxr-launcher", true, true,
                                   "Restart required to complete update",
                                   UpdateOutcome::RestartRequired, std::nullopt, true, true},
                      LauncherCase{"StagedWhileAGameFileFailed", "vxr-launcher", true, false,
                                   "Restart required to complete update",
                                   UpdateOutcome::RestartRequired, std::nullopt, true, false},
                      LauncherCase{"LauncherDownloadFailed", "vxr-launcher", false, true,
                                   "1 file(s) failed to update \u2014 will retry next launch",
                                   UpdateOutcome::FilesFailed, "Failed: vxr-launcher", false,
                                   false}),
    [](const auto& info) { return info.param.label; });

TEST_F(UpdateWorker, SameNamedFailuresAreListedOnce) {
    // The two readme files are not served. Both fail in the download and again in the repair, and
    // each must still be counted once.
    publish(manifest_json({{"a/readme", "first"}, {"b/readme", "second"}, {"ok.txt", "fine"}}));
    server.file("ok.txt", "fine");

    WorkerRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::FilesFailed);
    // Names are shown without their folder, so two different files appear as the same word. They
    // are two entries and must not be merged, or the list would disagree with the count of 2 in
    // the status.
    EXPECT_EQ(r.final.error, "Failed: readme, readme");
    EXPECT_EQ(r.final.status, "2 file(s) failed to update \u2014 will retry next launch");
    EXPECT_EQ(lines_starting(r.lines, "FAILED to download readme: "),
              (std::vector<std::string>{"FAILED to download readme: HTTP 404 Not Found",
                                        "FAILED to download readme: HTTP 404 Not Found"}));
    EXPECT_EQ(lines_starting(r.lines, "FAILED to repair readme: ").size(), 2u);
    EXPECT_EQ(lines_starting(r.lines, "2 files FAILED"),
              (std::vector<std::string>{"2 files FAILED \u2014 NOT saving version.json (will "
                                        "retry next launch): [\"readme\", \"readme\"]"}));
    EXPECT_FALSE(fs::exists(install / "version.json"));
    EXPECT_EQ(test::read_file(install / "ok.txt"), "fine");
}

TEST_F(UpdateWorker, KeysWithUrlCharactersDownload) {
    // In a plain URL "#" would start a fragment, "?" a query and "%" an escape, and the third key
    // holds the two UTF-8 bytes of an accented letter. Unless these are escaped in the request,
    // the server would see a different path and answer 404.
    const std::vector<Entry> entries = {{"maps/my map #1.dat", "map one"},
                                        {"notes/100% done?.txt", "done"},
                                        {"caf\xC3\xA9/menu.txt", "menu"}};
    publish(manifest_json(entries));
    server.serve(entries);

    WorkerRun r = run();

    EXPECT_EQ(r.final.status, "Ready to play!") << ::testing::PrintToString(r.lines);
    for (const auto& e : entries)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
}

TEST_F(UpdateWorker, KeysLeavingTheInstallationAreIgnored) {
    // Lies one level above the installation, within reach of "../victim.txt" and of its absolute
    // path, both of which the manifest asks to delete.
    test::write_file(root.path() / "victim.txt", "outside");
    // Three ways out of the installation: a leading "..", a ".." further in that climbs past the
    // top, and an absolute path. The fourth key is an ordinary one, so the run has something to
    // install.
    const std::vector<Entry> entries = {{"../escape.txt", "escaped"},
                                        {"data/../../escape2.txt", "escaped"},
                                        {root.path().string() + "/abs.txt", "absolute"},
                                        {"inside.txt", "inside"}};
    publish(manifest_json(entries, {"../victim.txt", (root.path() / "victim.txt").string()}));
    server.serve(entries);

    WorkerRun r = run();

    EXPECT_EQ(server.file_requests(), (std::vector<std::string>{"/main/files/inside.txt"}));
    EXPECT_EQ(test::read_file(root.path() / "victim.txt"), "outside");
    EXPECT_FALSE(fs::exists(root.path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(root.path() / "abs.txt"));
    // Refused keys are neither failures nor a reason to reject the manifest.
    EXPECT_EQ(r.final.status, "Ready to play!");
    EXPECT_FALSE(r.final.error);
}

// Keys that no folder can hold are refused up front, each said once per run; the rest of the
// release installs, the run is "Ready to play!", and the next start has nothing to do.
TEST_F(UpdateWorker, KeysNoFolderCanHoldAreRefusedOnceAndNeverFetched) {
    std::string long_path; // a path of over 4,096 bytes, each of its names short enough
    for (int i = 0; i < 21; ++i)
        long_path += std::string(200, static_cast<char>('a' + i)) + "/";
    // 21 folders of 200 letters and a slash make 4,221 bytes, and these five bring the path to
    // 4,226. Each name stays under the usual limit of 255 bytes, so the length of the whole path
    // is what rules it out.
    long_path += "f.dat";
    // "a" and "a/b" are refused together, because "a" cannot be a file and a folder at once. The
    // name of 300 letters exceeds the 255 bytes a single name may have on common Linux file
    // systems.
    const std::vector<std::string> refused = {
        "a",       "a/b",       "x/./y", "packed/./x.dat", "t/", "e//f", std::string(300, 'n'),
        long_path, "../outside"};
    std::vector<Entry> entries = {{"x/y", "plain"}, {"packed/y.dat", "packed data"}};
    for (const auto& key : refused)
        entries.push_back({key, "refused " + key});
    const json doc = manifest_json(entries);
    publish(doc);
    // Refused keys are put on the server too, so a mistaken fetch would succeed and be caught by
    // the request log and the checks on disk.
    for (const auto& e : entries)
        server.file(download_path(e.key), e.content);

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(::testing::Message() << "start " << start);
        WorkerRun r = run();

        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(r.final.status, "Ready to play!");
        EXPECT_FALSE(r.final.error);
        const auto said = lines_starting(r.lines, "[LAUNCHER] Ignoring manifest key ");
        EXPECT_EQ(said.size(), refused.size()) << ::testing::PrintToString(said);
        for (const auto& key : refused)
            EXPECT_EQ(std::count_if(said.begin(), said.end(),
                                    [&](const std::string& line) {
                                        return line.starts_with(
                                            "[LAUNCHER] Ignoring manifest key " + key + ": ");
                                    }),
                      1)
                << key.substr(0, 40);
        EXPECT_EQ(lines_starting(r.lines, "Files to update").size(), start == 1 ? 1u : 0u);
        // The log covers both starts, so the same two requests after the second one mean that
        // nothing was fetched again.
        EXPECT_EQ(server.file_requests(),
                  (std::vector<std::string>{"/main/files/x/y", "/main/files/y.dat"}));
        EXPECT_EQ(test::read_file(install / "x/y"), "plain");
        EXPECT_EQ(test::read_file(install / "packed/y.dat"), "packed data");
        EXPECT_FALSE(fs::exists(install / "a"));
        EXPECT_FALSE(fs::exists(install / "packed/x.dat"));
        EXPECT_TRUE(lines_starting(r.lines, "Removing stale file: ").empty());
        expect_version_json(doc);
    }
}

// The launcher entry becomes vxr-launcher in the installation directory, whatever folder its
// key names: once the update script has swapped it in, the next start has nothing to do.
TEST_F(UpdateWorker, ALauncherUnderAFolderIsUpToDateOnceSwappedIn) {
    const std::vector<Entry> entries = {{"bin/vxr-launcher", "#!/bin/sh\necho new launcher\n"},
                                        {"vxr-client", "client v3"}};
    publish(manifest_json(entries));
    server.file("vxr-launcher", entries[0].content);
    // The client is already in place, which leaves the launcher as the only planned download.
    install_files({entries[1]});
    test::write_file(install / "vxr-launcher", "running launcher");

    WorkerRun first = run();
    ASSERT_EQ(first.outcome, UpdateOutcome::RestartRequired);
    // What update_launcher.sh does once the launcher has ended.
    fs::rename(install / "vxr-launcher", install / "vxr-launcher.old");
    fs::rename(install / "vxr-launcher.update", install / "vxr-launcher");
    fs::remove(install / "update_launcher.sh");

    WorkerRun second = run();

    EXPECT_TRUE(lines_starting(second.lines, "Files to update").empty())
        << ::testing::PrintToString(second.lines);
    // The request list still holds the one fetch from the first run. If the second run looked for
    // the launcher at bin/vxr-launcher, it would miss it and fetch it again.
    EXPECT_EQ(server.file_requests(), (std::vector<std::string>{"/main/files/vxr-launcher"}));
    EXPECT_EQ(second.outcome, UpdateOutcome::Ready);
    EXPECT_EQ(second.final.status, "Ready to play!");
    EXPECT_FALSE(second.final.restart_required);
    EXPECT_FALSE(fs::exists(install / "update_launcher.sh"));
    // The folder in the key is not created either, since the launcher lives at the top of the
    // installation.
    EXPECT_FALSE(fs::exists(install / "bin"));
}

// A launcher staged by an earlier start whose restart never came is handed over again, not
// fetched again; a staged file that does not match is replaced.
TEST_F(UpdateWorker, AStagedLauncherIsFetchedAgainOnlyWhenItDoesNotMatch) {
    struct Case {
        const char* label;
        std::string staged; // what vxr-launcher.update holds at the second start
        bool fetched;
    };
    const Entry launcher{"vxr-launcher", "launcher v2"};
    // The damaged copy is the released launcher without its last character, as an interrupted
    // write could leave it.
    const std::vector<Case> cases = {{"as staged", launcher.content, false},
                                     {"damaged", "launcher v", true}};
    publish(manifest_json({launcher}));
    server.file("vxr-launcher", launcher.content);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        // The installation was just removed; write_file creates the folder again along with the
        // file.
        test::write_file(install / "vxr-launcher", "running launcher");
        ASSERT_EQ(run().outcome, UpdateOutcome::RestartRequired);
        fs::remove(install / "update_launcher.sh"); // the launcher ended before its restart
        test::write_file(install / "vxr-launcher.update", c.staged);
        // With the mode set to runnable in both cases, the staged file's bytes decide whether it
        // is fetched again.
        fs::permissions(install / "vxr-launcher.update", fs::perms(0755));
        // The log runs on across the cases and holds the fetch of the first run, so the second run
        // is measured by the difference.
        const std::size_t before = server.file_requests().size();

        WorkerRun second = run();

        EXPECT_EQ(server.file_requests().size() - before, c.fetched ? 1u : 0u);
        EXPECT_EQ(second.outcome, UpdateOutcome::RestartRequired);
        EXPECT_TRUE(second.final.restart_required);
        EXPECT_TRUE(fs::exists(install / "update_launcher.sh"));
        EXPECT_EQ(test::read_file(install / "vxr-launcher.update"), launcher.content);
        EXPECT_EQ(test::read_file(install / "vxr-launcher"), "running launcher");
    }
}

// A key is the launcher only when its last name is exactly "vxr-launcher"; others are game
// files, fetched from their own path.
TEST_F(UpdateWorker, OnlyAKeyNamedVxrLauncherIsTheLauncher) {
    // One key ends with the launcher's name and the other begins with it, so a test on a suffix or
    // a prefix in place of the whole last name would take one of them for the launcher.
    const std::vector<Entry> entries = {{"data/not-vxr-launcher", "a data file"},
                                        {"vxr-launcher.cfg", "settings"}};
    publish(manifest_json(entries));
    server.file("data/not-vxr-launcher", entries[0].content);
    server.file("vxr-launcher.cfg", entries[1].content);

    WorkerRun r = run();

    EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
    EXPECT_EQ(server.file_requests(), (std::vector<std::string>{"/main/files/data/not-vxr-launcher",
                                                                "/main/files/vxr-launcher.cfg"}));
    for (const auto& e : entries)
        EXPECT_EQ(test::read_file(install / e.key), e.content) << e.key;
    EXPECT_FALSE(fs::exists(install / "vxr-launcher.update"));
    EXPECT_EQ(lines_starting(r.lines, "Files to update"),
              (std::vector<std::string>{"Files to update: 2 (2 game files, 0 launcher)"}));
}

// A file whose download failed but which the repair pass then fetched and verified is not a
// failure; one that the repair could not fetch either still is.
TEST_F(UpdateWorker, FilesTheRepairPassFetchedAreNotFailures) {
    struct Case {
        const char* label;
        int client_failures; // requests for vxr-client that fail before it is served
        UpdateOutcome outcome;
        std::string status;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"all repaired", 0, UpdateOutcome::Ready, "Ready to play!", std::nullopt},
        {"one not repaired", 2 * kDownloadAttempts, UpdateOutcome::FilesFailed,
         "1 file(s) failed to update \u2014 will retry next launch", "Failed: vxr-client"},
    };
    const json doc = manifest_json(kRelease);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(install);
        fs::create_directories(install);
        publish(doc);
        server.serve(kRelease);
        // Exactly as many failures as one download makes attempts: the download gives up, and the
        // first request of the repair succeeds.
        server.fail_first("data/config.ini", kDownloadAttempts);
        server.fail_first("world.dat", kDownloadAttempts);
        server.fail_first("vxr-client", c.client_failures);

        WorkerRun r = run();

        // A failed download is narrated even when the repair makes up for it later; the repair's
        // result decides the outcome and the list of failed names.
        EXPECT_EQ(lines_starting(r.lines, "FAILED to download ").size(),
                  c.client_failures > 0 ? 3u : 2u);
        EXPECT_EQ(lines_starting(r.lines, "FAILED to repair ").size(),
                  c.client_failures > 0 ? 1u : 0u);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(r.final.status, c.status);
        EXPECT_EQ(r.final.error, c.error);
        EXPECT_EQ(test::read_file(install / "data/config.ini"), kRelease[1].content);
        EXPECT_EQ(test::read_file(install / "packed/world.dat"), kRelease[2].content);
        if (c.outcome == UpdateOutcome::Ready)
            expect_version_json(doc);
        else
            EXPECT_FALSE(fs::exists(install / "version.json"));
    }
}

// version.json is written only when what it records changes: an up-to-date start, or one
// that only repaired a file of the same release, leaves it alone.
TEST_F(UpdateWorker, AnUnchangedRecordIsNotWrittenAgain) {
    json doc = manifest_json(kRelease);
    publish(doc);
    server.serve(kRelease);
    install_files(kRelease);
    ASSERT_EQ(run().outcome, UpdateOutcome::Ready);
    expect_version_json(doc);
    // Inode and modification time together: a replacement by rename changes the inode, and a
    // rewrite in place changes the time.
    auto identity = [&] {
        struct stat st {};
        EXPECT_EQ(::stat((install / "version.json").c_str(), &st), 0);
        return std::pair{st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1'000'000'000L};
    };
    const auto recorded = identity();

    EXPECT_EQ(run().outcome, UpdateOutcome::Ready); // up to date
    EXPECT_EQ(identity(), recorded);
    test::write_file(install / "data/config.ini", "damaged");
    EXPECT_EQ(run().outcome, UpdateOutcome::Ready); // one file fetched again
    EXPECT_EQ(test::read_file(install / "data/config.ini"), kRelease[1].content);
    // Repairing a file does not change what the record says about the release, so the record keeps
    // its inode and time.
    EXPECT_EQ(identity(), recorded);

    // The files are the same, so nothing is downloaded, but the document differs from the stored
    // record and has to be saved.
    doc["update_message"] = "More fixes"; // a new release of the same files
    publish(doc);
    EXPECT_EQ(run().outcome, UpdateOutcome::Ready);
    expect_version_json(doc);
    // The new record is written next to the old one and renamed over it. Both exist for a moment,
    // so they cannot share an inode number.
    EXPECT_NE(identity().first, recorded.first);
}

// A noexec mount never lets an executable run, however often it is fetched: the file is kept
// once its digest matches, and the mount is said once per start.
TEST_F(UpdateWorker, ExecutablesOnANoexecMountAreKeptAndTheMountIsSaidOnce) {
    const fs::path mount_point = root.path() / "noexec";
    fs::create_directories(mount_point);
    // Mounting needs privileges that a normal user lacks, so the test is skipped and not failed
    // without them.
    if (::mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV,
                "size=16m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "): the noexec case needs root";
    // Unmounts when the test body ends, including the early return of a failed ASSERT. That comes
    // before the fixture removes the temporary folder, whose mount point would otherwise be busy.
    // MNT_DETACH lets the unmount go through even if something still has a file open there.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mount_point};
    // Has to come before run(), which takes the path from install through config().
    install = mount_point / "game";
    fs::create_directories(install);
    const json doc = manifest_json(kRelease);
    publish(doc);
    server.serve(kRelease);

    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(::testing::Message() << "start " << start);
        WorkerRun r = run();

        EXPECT_EQ(r.outcome, UpdateOutcome::Ready) << ::testing::PrintToString(r.lines);
        EXPECT_EQ(lines_starting(r.lines, "[LAUNCHER] vxr-client is on a noexec mount").size(), 1u)
            << ::testing::PrintToString(r.lines);
        EXPECT_TRUE(lines_starting(r.lines, "[LAUNCHER] Verification failed").empty());
        EXPECT_EQ(lines_starting(r.lines, "Files to update").size(), start == 1 ? 1u : 0u);
    }
    // Three requests over two starts: the client was fetched once, although it still cannot be run
    // after the first start.
    EXPECT_EQ(server.file_requests(),
              (std::vector<std::string>{"/main/files/data/config.ini", "/main/files/vxr-client",
                                        "/main/files/world.dat"}));
    EXPECT_NE(::access((install / "vxr-client").c_str(), X_OK), 0); // it really cannot run
    expect_version_json(doc);
}

// One way of switching development mode on: an environment variable, the name of the installation
// folder or the config's own flag.
struct DevCase {
    std::string label;
    // Without a value the variable stays unset, as SetUp left it.
    std::optional<std::string> env;
    std::string dir_name;
    bool forced;
};

class DevMode : public UpdateWorker, public ::testing::WithParamInterface<DevCase> {};

// Development mode leaves the installation exactly as it found it: no record of a release it
// never installed (which could later refuse a release as older), no partial file swept.
TEST_P(DevMode, DownloadsWritesAndDeletesNothing) {
    const DevCase& c = GetParam();
    const json doc = manifest_json(kRelease);
    publish(doc);
    server.serve(kRelease);
    install = root.path() / c.dir_name;
    fs::create_directories(install);
    // Things an ordinary update would touch: a record it would replace, and partial files of
    // earlier downloads, one in a folder and one at the top.
    const std::vector<std::pair<std::string, std::string>> planted = {
        {"version.json", "an older record"},
        {"data/" + partial_file_name("old.ini", std::string(64, 'a')), "half a file"},
        {partial_file_name("vxr-client", std::string(64, 'b')), "half a client"},
    };
    for (const auto& [rel, content] : planted)
        test::write_file(install / rel, content);
    // Taken after planting and before the run. Comparing names shows files that were added or
    // removed; the loop at the end compares the contents of the planted ones.
    const auto listing = test::dir_listing(install);
    if (c.env)
        ::setenv("VXR_DEV", c.env->c_str(), 1);
    // The manifest is valid and its files are on the server, so the mode alone explains why
    // nothing is fetched.
    UpdateConfig cfg = config();
    cfg.force_dev_mode = c.forced;

    WorkerRun r = run(cfg);
    ::unsetenv("VXR_DEV");

    EXPECT_TRUE(server.file_requests().empty());
    EXPECT_EQ(r.final.status, "Ready to play!");
    EXPECT_EQ(r.outcome, UpdateOutcome::Ready);
    EXPECT_EQ(test::dir_listing(install), listing);
    for (const auto& [rel, content] : planted)
        EXPECT_EQ(test::read_file(install / rel), content) << rel;
}

// Cases that test the folder names leave the variable unset, and cases that test the variable or
// the flag use "game", so each row has a single reason for the mode.
INSTANTIATE_TEST_SUITE_P(Cases, DevMode,
                         ::testing::Values(DevCase{"EmptyVariable", "", "game", false},
                                           DevCase{"Variable", "1", "game", false},
                                           DevCase{"ReleaseDir", std::nullopt, "release", false},
                                           DevCase{"DebugDir", std::nullopt, "debug", false},
                                           DevCase{"PackedDir", std::nullopt, "packed", false},
                                           DevCase{"Forced", std::nullopt, "game", true}),
                         [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::update
