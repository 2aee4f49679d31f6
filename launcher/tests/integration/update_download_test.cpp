// download_file against a loopback server that misbehaves on purpose.

#include <csignal>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fault_server.hpp"
#include "transfer/digest.hpp"
#include "transfer/download.hpp"
#include "transfer/server_backoff.hpp"
#include "update/update_status.hpp"
#include "update_support.hpp"

namespace vxr::transfer {
namespace {

using namespace std::chrono_literals;
using test::line_matches;
using test::lines_starting;
using update::make_update_status;
using update::StatusSnapshot;

// One scripted answer. Whole announces its length and sends everything, Chunked sends everything
// without announcing a length, and CutHalf announces the full length but breaks off after half of
// it. The defaults let a plain answer be written as {503, "busy"}.
struct Reply {
    enum class Mode { Whole, Chunked, CutHalf };
    int status = 200;
    std::string body;
    Mode mode = Mode::Whole;
};

// Serves /f from a script of replies, one per request; the last one repeats.
class ScriptedServer {
  public:
    // Takes a script of at least one reply; with an empty one, size() - 1 would wrap and the index
    // below would run past the end. The handler is registered before start(), so the first request
    // already finds it.
    explicit ScriptedServer(std::vector<Reply> script) : script_(std::move(script)) {
        server_.http.Get("/f", [this](const httplib::Request&, httplib::Response& res) {
            Reply r;
            {
                // Handlers run on the server's threads while the test reads hits(). Choosing the
                // reply and counting the request under one lock keeps two requests from taking the
                // same step. The reply is copied out, so the body is sent without holding the
                // lock.
                std::lock_guard guard(lock_);
                // With the script {503, 503, 200}, requests 1 to 3 take indexes 0, 1 and 2; a
                // fourth has hits_ == 3, which is capped to 2 and gets the 200 again.
                r = script_[std::min(hits_, script_.size() - 1)];
                ++hits_;
            }
            res.status = r.status;
            // The two providers below are called after this handler has returned, so each holds a
            // share of the body; a reference to a local would dangle by then.
            auto body = std::make_shared<std::string>(std::move(r.body));
            switch (r.mode) {
            case Reply::Mode::Whole: res.set_content(*body, "application/octet-stream"); break;
            case Reply::Mode::Chunked:
                res.set_chunked_content_provider(
                    "application/octet-stream", [body](size_t offset, httplib::DataSink& sink) {
                        // The offset counts the bytes already delivered. Once it reaches the end,
                        // done() writes the closing chunk; without it the client would go on
                        // waiting for more. An empty body ends on the first call.
                        if (offset >= body->size()) {
                            sink.done();
                            return true;
                        }
                        // Pieces of at most 64 KiB: the 25,000,000-byte body of the progress test
                        // goes out in 382 chunks, the last one shorter.
                        size_t n = std::min<size_t>(65536, body->size() - offset);
                        return sink.write(body->data() + offset, n);
                    });
                break;
            case Reply::Mode::CutHalf:
                res.set_content_provider(
                    body->size(), "application/octet-stream",
                    [body](size_t offset, size_t length, httplib::DataSink& sink) {
                        // A body of 300,000 bytes stops at 150,000 although the header promised
                        // all of them, so the client can tell the loss from a normal end.
                        size_t half = body->size() / 2;
                        if (offset >= half)
                            return false; // drops the connection mid-body
                        // Never writes past the half, even when the library asks for the whole
                        // remaining length, so the number of bytes sent before the break is the
                        // same on every run.
                        return sink.write(body->data() + offset, std::min(length, half - offset));
                    });
                break;
            }
        });
        server_.start();
    }
    std::string url() const { return server_.url("/f"); }
    size_t hits() {
        std::lock_guard guard(lock_);
        return hits_;
    }

  private:
    std::mutex lock_;
    std::vector<Reply> script_;
    size_t hits_ = 0;
    // Declared last and so destroyed first: the lock, script and counter that its handler uses are
    // still there while the server goes away.
    test::TestServer server_;
};

// Everything a test can observe of one download: its result, the lines it wrote to stderr, the
// captions it published in order, and how long the call took.
struct Outcome {
    Result<InstalledFile> result;
    std::vector<std::string> lines;
    std::vector<std::string> statuses;
    std::chrono::duration<double> took;
};

// What the manifest says of a file: the digest and the size of its good content.
struct Expected {
    std::string hash;
    std::uint64_t size = 0;
};
Expected expected(const std::string& good) {
    return {sha256_hex(good), good.size()};
}

// The destination below the nearest folder that exists: the installation directory that
// nothing is written outside of.
DownloadTarget target_for(const std::filesystem::path& dest, const Expected& e) {
    // Climbs from the file's folder to the first directory that exists. With only /tmp/t present,
    // /tmp/t/sub/file.dat gives the root /tmp/t and the relative path sub/file.dat. A regular file
    // in the way is climbed over too, which leaves it inside the relative path for download_file
    // to stumble on.
    std::filesystem::path root = dest.parent_path();
    // The last two conditions end the climb where no directory is found: a relative path runs out
    // of parents, and the parent of "/" is "/" itself, which would loop forever.
    while (!std::filesystem::is_directory(root) && root.has_parent_path() &&
           root != root.parent_path())
        root = root.parent_path();
    return {root, dest.lexically_relative(root), e.hash, e.size};
}

// Runs download_file once with a fresh client and status and gathers what it did into an Outcome.
// The pause between attempts is zero unless the test asks for one, so failing cases finish
// quickly.
Outcome download(const std::string& url, const std::filesystem::path& dest, const Expected& e,
                 const std::string& name, std::chrono::milliseconds pause = 0ms,
                 const platform::ClientProfile& profile = platform::kUpdateProfile) {
    auto client = platform::HttpClient::build(profile);
    EXPECT_TRUE(client.has_value());
    Outcome run;
    auto status =
        make_update_status([&](const StatusSnapshot& s) { run.statuses.push_back(s.status); });
    DownloadOptions options;
    options.retry_pause = pause;
    // The capture surrounds just the call under test and is restored before the lines are read and
    // the checks below run, so run.lines holds the download's own output.
    test::StderrCapture capture;
    auto start = std::chrono::steady_clock::now();
    run.result = download_file(*client, url, target_for(dest, e), *status, name, options);
    run.took = std::chrono::steady_clock::now() - start;
    capture.restore();
    run.lines = capture.lines();
    // Only the caption is ours to change.
    auto after = status->snapshot();
    EXPECT_EQ(after.progress, 0.0f);
    EXPECT_FALSE(after.ready);
    // A run may publish no caption at all, and back() on an empty vector is undefined. Otherwise
    // the caption left standing has to be the last one announced.
    if (!run.statuses.empty()) {
        EXPECT_EQ(after.status, run.statuses.back());
    }
    return run;
}

// Compares the whole log, in order, with patterns in which {f} stands for a measured number such
// as a time or a rate. The sizes are asserted first because the loop indexes both vectors by the
// same i. The assertion leaves this helper only; the calling test goes on.
void expect_lines(const std::vector<std::string>& got, const std::vector<std::string>& patterns) {
    ASSERT_EQ(got.size(), patterns.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(line_matches(got[i], patterns[i]))
            << "line " << i << ": " << got[i] << "\n  expected: " << patterns[i];
}

// What a download says it installed is what is on the disk: the digest of the file's bytes
// (including a part kept from an earlier attempt) and the identity of the file in place.
void expect_installed_as_said(const Outcome& run, const std::filesystem::path& dest) {
    // The result has to be checked before it is dereferenced below. As in any helper, a failure
    // here returns to the caller and does not end the test.
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(run.result->digest, file_digest_hex(dest).value());
    struct stat st {};
    // lstat does not follow a symbolic link, so the identity compared is that of the entry at dest
    // itself and not of something it points to.
    ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
    EXPECT_EQ(run.result->identity, platform::identity_of(st));
}

// Pins down the complete log and the captions of a download that succeeds on its last attempt, so
// a changed word or an additional line fails here.
TEST(DownloadFile, RetriesTwoUnavailableAnswersWithRealPauses) {
    const std::string body = "payload for the third attempt";
    ScriptedServer server({{503, "busy"}, {503, "busy"}, {200, body}});
    test::TempDir dir;
    auto dest = dir.path() / "data.bin";
    Outcome run = download(server.url(), dest, expected(body), "data.bin", 2000ms);

    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(test::read_file(dest), body);
    EXPECT_EQ(server.hits(), 3u);
    // Two failed attempts are each followed by a pause of 2000 ms, so the call cannot take less
    // than four seconds. There is no upper bound, since a slow machine may take longer.
    EXPECT_GE(run.took, 4s);
    const std::string d = dest.string();
    // The order matters as much as the text: the retry lines count from the attempt about to
    // start, so attempt 1/3 failing is followed by Retry 2/3. The 29-byte body rounds to 0.00 MB,
    // and only the first 32 of the digest's 64 digits are printed.
    expect_lines(run.lines,
                 {
                     "Download START: data.bin -> " + d,
                     "  Expected hash: " + sha256_hex(body).substr(0, 32),
                     "  HTTP 503 Service Unavailable (connect took {f}s)",
                     "  FAIL: HTTP 503 Service Unavailable downloading data.bin (attempt 1/3)",
                     "  Retry 2/3 for data.bin",
                     "  HTTP 503 Service Unavailable (connect took {f}s)",
                     "  FAIL: HTTP 503 Service Unavailable downloading data.bin (attempt 2/3)",
                     "  Retry 3/3 for data.bin",
                     "  HTTP 200 OK (connect took {f}s)",
                     "  Content-Length: 0.00 MB",
                     "  Downloaded 0.00 MB in {f}s ({f} MB/s)",
                     "  OK: data.bin (0.00 MB, hash verified)",
                 });
    // No "Downloading:" caption appears because the body is far below the ten million bytes at
    // which progress is reported.
    EXPECT_EQ(run.statuses, (std::vector<std::string>{"Retrying: data.bin (attempt 2/3)",
                                                      "Retrying: data.bin (attempt 3/3)",
                                                      "Verifying: data.bin (0.0 MB)"}));
}

// One way for all three attempts to fail. The script's last reply repeats, so a single entry makes
// every attempt fail alike.
struct FailureCase {
    std::string label;
    std::vector<Reply> script;
    // When set, the script is not used: the test aims the download at a port that nobody listens
    // on.
    bool refuse_connection;
    std::string expected_error;    // exact, or a prefix when it ends with "..."
    std::string fail_line_pattern; // every attempt's FAIL line
};

class DownloadFailure : public ::testing::TestWithParam<FailureCase> {};

// Runs each case over an existing file and expects three attempts, two retries and an untouched
// destination, whatever the cause of the failure.
TEST_P(DownloadFailure, ThreeFailedAttemptsLeaveTheDestinationAlone) {
    const FailureCase& c = GetParam();
    // The wrong body of the WrongDigest case has this same length, so it is the digest and not the
    // size that gives it away.
    const std::string good = std::string(300'000, 'g');
    ScriptedServer server(c.script);
    std::string url = server.url();
    if (c.refuse_connection) {
        // The address is taken while this server runs; it is destroyed at the end of the block,
        // before the download starts, so connecting is refused.
        test::TestServer closed; // bound, then gone: nobody listens there any more
        closed.start();
        url = closed.url("/f");
    }
    test::TempDir dir;
    auto dest = dir.path() / "sub" / "file.dat";
    test::write_file(dest, "previous content");

    Outcome run = download(url, dest, expected(good), "file.dat");

    ASSERT_FALSE(run.result.has_value());
    // A trailing "..." marks a prefix: its three characters are cut off before comparing, because
    // the system's own wording of a network error follows there.
    if (c.expected_error.ends_with("..."))
        EXPECT_TRUE(
            run.result.error().starts_with(c.expected_error.substr(0, c.expected_error.size() - 3)))
            << run.result.error();
    else
        EXPECT_EQ(run.result.error(), c.expected_error);
    auto fails = lines_starting(run.lines, "  FAIL: ");
    ASSERT_EQ(fails.size(), 3u) << ::testing::PrintToString(run.lines);
    for (int n = 1; n <= 3; ++n) {
        std::string pattern = c.fail_line_pattern;
        // Each pattern must contain {n}, which becomes 1, 2 and 3 in turn. Without it find()
        // returns npos and replace() throws std::out_of_range.
        pattern.replace(pattern.find("{n}"), 3, std::to_string(n));
        if (pattern.ends_with("..."))
            EXPECT_TRUE(fails[n - 1].starts_with(pattern.substr(0, pattern.size() - 3)))
                << fails[n - 1];
        else
            EXPECT_TRUE(line_matches(fails[n - 1], pattern)) << fails[n - 1];
    }
    EXPECT_EQ(lines_starting(run.lines, "  Retry ").size(), 2u);
    EXPECT_EQ(test::read_file(dest), "previous content");
    // The exact listing also rules out leftovers beside the destination. These replies carry no
    // ETag, unlike those of DownloadLaterRun, where a broken download leaves its partial file for
    // the next run.
    EXPECT_EQ(test::dir_listing(dir.path()), (std::vector<std::string>{"sub", "sub/file.dat"}));
}

// NotFound shows that even a 404 is tried three times. In CutMidBody 150,000 bytes arrive, which
// is 0.14 MB in units of 1,048,576 bytes and is printed as 0.1. The digests in the mismatch line
// are cut to their first 16 digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFailure,
    ::testing::Values(
        FailureCase{"NotFound",
                    {{404, "no"}},
                    false,
                    "HTTP 404 Not Found",
                    "  FAIL: HTTP 404 Not Found downloading file.dat (attempt {n}/3)"},
        FailureCase{"WrongDigest",
                    {{200, std::string(300'000, 'x')}},
                    false,
                    "Hash mismatch after 3 attempts",
                    "  FAIL: Hash mismatch for file.dat (attempt {n}/3): expected " +
                        sha256_hex(std::string(300'000, 'g')).substr(0, 16) + ".. got " +
                        sha256_hex(std::string(300'000, 'x')).substr(0, 16) + ".."},
        FailureCase{"CutMidBody",
                    {{200, std::string(300'000, 'g'), Reply::Mode::CutHalf}},
                    false,
                    "Read error after 3 attempts",
                    "  FAIL: Read error downloading file.dat after 0.1 MB (attempt {n}/3): ..."},
        FailureCase{"ConnectionRefused",
                    {{200, ""}},
                    true,
                    "Network error: ...",
                    "  FAIL: Network error downloading file.dat (attempt {n}/3): ..."}),
    [](const auto& info) { return info.param.label; });

// The first request breaks off half-way and the second is served whole, so exactly one FAIL line
// is written and the download still succeeds. The line has to end with the seconds spent, to one
// decimal.
TEST(DownloadFile, ReadErrorLineNamesTheTimeSpent) {
    const std::string body(300'000, 'g');
    ScriptedServer server({{200, body, Reply::Mode::CutHalf}, {200, body}});
    test::TempDir dir;
    Outcome run = download(server.url(), dir.path() / "f", expected(body), "f");
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    auto fails = lines_starting(run.lines, "  FAIL: ");
    ASSERT_EQ(fails.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        fails[0],
        std::regex(
            R"(  FAIL: Read error downloading f after 0\.1 MB \(attempt 1/3\): .+ \(after [0-9]+\.[0-9]s\))")))
        << fails[0];
    EXPECT_EQ(test::read_file(dir.path() / "f"), body);
}

struct ProgressCase {
    std::string label;
    Reply::Mode mode;
};

class DownloadProgress : public ::testing::TestWithParam<ProgressCase> {};

// Sends the same 25,000,000 bytes with and without an announced length. Reports are due at ten and
// at twenty million bytes; the next would need thirty, so exactly two are expected either way.
TEST_P(DownloadProgress, ReportsEveryTenMillionBytes) {
    const bool chunked = GetParam().mode == Reply::Mode::Chunked;
    std::string body(25'000'000, '\0');
    // Marks the start of each 4096-byte block with its number modulo 256. Blocks lost or swapped
    // then change the content, which a body of equal bytes would hide.
    for (size_t i = 0; i < body.size(); i += 4096)
        body[i] = static_cast<char>(i / 4096);
    ScriptedServer server({{200, body, GetParam().mode}});
    test::TempDir dir;
    Outcome run = download(server.url(), dir.path() / "big.dat", expected(body), "big.dat");

    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(test::read_file(dir.path() / "big.dat"), body);
    expect_installed_as_said(run, dir.path() / "big.dat");
    auto progress = lines_starting(run.lines, "  Progress: ");
    ASSERT_EQ(progress.size(), 2u) << ::testing::PrintToString(run.lines);
    for (const auto& line : progress) {
        // A share of the total can be given only when the server announced it. 25,000,000 bytes
        // are 23.84 MB, hence the fixed 23.8 in the pattern.
        if (chunked)
            EXPECT_TRUE(line_matches(line, "  Progress: {f} MB at {f} MB/s")) << line;
        else
            EXPECT_TRUE(line_matches(line, "  Progress: {f}/23.8 MB ({f}%) at {f} MB/s")) << line;
    }
    EXPECT_EQ(lines_starting(run.lines, "  Content-Length: ").size(), chunked ? 0u : 1u);
    std::vector<std::string> downloading;
    for (const auto& s : run.statuses)
        if (s.starts_with("Downloading: "))
            downloading.push_back(s);
    // The caption consists of a percentage, so a chunked answer publishes none while it runs. The
    // verifying caption at the end appears in both cases.
    if (chunked) {
        EXPECT_TRUE(downloading.empty()) << ::testing::PrintToString(downloading);
    } else {
        // Ten and twenty of 25 million bytes are 40% and 80%. The patterns accept 40 to 49 and 80
        // to 89, since a report comes with the piece that crosses the mark and may lie a little
        // beyond it.
        ASSERT_EQ(downloading.size(), 2u);
        EXPECT_TRUE(
            std::regex_match(downloading[0], std::regex(R"(Downloading: big\.dat \(4[0-9]%\))")));
        EXPECT_TRUE(
            std::regex_match(downloading[1], std::regex(R"(Downloading: big\.dat \(8[0-9]%\))")));
    }
    EXPECT_EQ(run.statuses.back(), "Verifying: big.dat (23.8 MB)");
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadProgress,
                         ::testing::Values(ProgressCase{"WithLength", Reply::Mode::Whole},
                                           ProgressCase{"Chunked", Reply::Mode::Chunked}),
                         [](const auto& info) { return info.param.label; });

// No piece of data ever arrives here, so the file must come from opening it and not from the first
// write. The expected digest is that of zero bytes.
TEST(DownloadFile, EmptyBodyCreatesAnEmptyFile) {
    ScriptedServer server({{200, ""}});
    test::TempDir dir;
    auto dest = dir.path() / "empty";
    Outcome run = download(server.url(), dest, expected(""), "empty");
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    // Asserted first because file_size throws when the file is missing.
    ASSERT_TRUE(std::filesystem::is_regular_file(dest));
    EXPECT_EQ(std::filesystem::file_size(dest), 0u);
    EXPECT_EQ(run.lines.back(), "  OK: empty (0.00 MB, hash verified)");
}

struct ModeCase {
    std::string key;
    mode_t mode;
};

class DownloadMode : public ::testing::TestWithParam<ModeCase> {};

// The mode follows from the file's name alone: all cases download the same script text. A name
// that gets 0755 must also be reported by a chmod line, and any other name must not.
TEST_P(DownloadMode, ExecutableNamesGetMode0755) {
    const ModeCase& c = GetParam();
    // The mask belongs to the whole process. Fixing it at 022 makes 0644 and 0755 independent of
    // the user's setting, and it is put back before the first assertion that could leave the test.
    const mode_t old_mask = ::umask(022);
    ScriptedServer server({{200, "#!/bin/sh\n"}});
    test::TempDir dir;
    // Some keys contain folders that do not exist yet, such as x/y; the download has to create
    // them.
    auto dest = dir.path() / c.key;
    Outcome run = download(server.url(), dest, expected("#!/bin/sh\n"), dest.filename().string());
    ::umask(old_mask);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    struct stat st {};
    ASSERT_EQ(::stat(dest.c_str(), &st), 0);
    // The mask 07777 removes the file type and keeps the permission bits together with
    // set-user-ID, set-group-ID and sticky, so an unexpected special bit fails as well.
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.key;
    const bool chmod_line = !lines_starting(run.lines, "  chmod +x " + dest.string()).empty();
    EXPECT_EQ(chmod_line, c.mode == 0755);
    // Only the installed file may remain in its folder; a temporary file left beside it would make
    // two.
    EXPECT_EQ(test::dir_listing(dest.parent_path()).size(), 1u);
}

// vxr-client.bin starts like an executable's name and still gets 0644. The 255-character name
// leaves no room for a suffix, so a temporary name made by adding to the file's own could not be
// created.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadMode,
                         ::testing::Values(ModeCase{"x/y/vxr-client", 0755},
                                           ModeCase{"data.update", 0755},
                                           ModeCase{"vxr-client.bin", 0644},
                                           ModeCase{"bin/vxr-launcher", 0755},
                                           ModeCase{"vxr-diagnostic", 0755},
                                           // The longest name a directory can hold.
                                           ModeCase{std::string(255, 'n'), 0644}));

TEST(DownloadFile, ReplacesAnExecutableThatIsRunning) {
    // A busy executable cannot be opened for writing (ETXTBSY); a rename over it works.
    test::TempDir dir;
    // The copy of sleep runs under the client's name for up to five seconds, long enough to be
    // busy during the download. The child only calls execl and _exit, and the server is started
    // after the fork, so the child inherits none of its sockets.
    auto exe = dir.path() / "vxr-client";
    std::filesystem::copy_file("/bin/sleep", exe);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(exe.c_str(), "vxr-client", "5", nullptr);
        ::_exit(127);
    }
    // Gives the child time to reach execl; before that the file is not busy and the test would
    // prove nothing.
    std::this_thread::sleep_for(200ms);
    ScriptedServer server({{200, "new client"}});
    // The child is killed and reaped before the result is asserted, so a failed download leaves no
    // process behind.
    Outcome run = download(server.url(), exe, expected("new client"), "vxr-client");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(test::read_file(exe), "new client");
}

// Root ignores directory permissions; drop the override for this thread only (capabilities
// are per thread in the kernel) so a read-only directory really is read-only.
class DacOverrideDropped {
  public:
    // Saves the thread's capabilities and switches three of them off until the destructor runs.
    // Both must run on the same thread, the one that does the file work.
    DacOverrideDropped() {
        // Version 3 of the interface describes 64 capabilities in two 32-bit halves, which is why
        // the arrays have two elements. A pid of 0 means the calling thread.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        header_.pid = 0;
        if (::syscall(SYS_capget, &header_, saved_) != 0)
            return;
        __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
        // The three capabilities have numbers below 32 and so lie in the first half. Only the
        // effective set is reduced; the permitted set stays, and that is what allows the
        // destructor to raise them again.
        data[0].effective &=
            ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        ok_ = ::syscall(SYS_capset, &header_, data) == 0;
    }
    ~DacOverrideDropped() {
        // Restores only after a successful change: if capget failed, saved_ holds zeros, and
        // writing those back would take every capability away.
        if (ok_)
            ::syscall(SYS_capset, &header_, saved_);
    }

  private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

// A folder that cannot be written to does not change between attempts, so the download gives up
// after the first answer instead of asking the server again.
TEST(DownloadFile, ReadOnlyDirectoryFailsWithoutRetry) {
    ScriptedServer server({{200, "content"}});
    test::TempDir dir;
    auto locked = dir.path() / "locked";
    std::filesystem::create_directory(locked);
    std::filesystem::permissions(locked, std::filesystem::perms(0555));
    auto dest = locked / "file.dat";
    // Declared outside the block so that it outlives the dropped capabilities, which are needed
    // again when the temporary folder is cleared away.
    Outcome run;
    {
        DacOverrideDropped drop;
        run = download(server.url(), dest, expected("content"), "file.dat");
    }
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), "Failed to create " + dest.string() + ": Permission denied");
    EXPECT_EQ(run.lines.back(),
              "  FAIL: Could not create file " + dest.string() + ": Permission denied");
    // One request shows that the file is created only after the server has answered, and that this
    // failure is not tried again.
    EXPECT_EQ(server.hits(), 1u);
    EXPECT_TRUE(lines_starting(run.lines, "  Retry ").empty());
    EXPECT_FALSE(std::filesystem::exists(dest));
}

TEST(DownloadFile, ParentThatIsAFileFailsToCreateTheDirectory) {
    ScriptedServer server({{200, "content"}});
    test::TempDir dir;
    test::write_file(dir.path() / "plain", "a file, not a directory");
    // "plain" is a regular file, so no folder can be made below it. target_for climbs past it to
    // the temporary folder, which leaves plain/inner/file.dat as the relative path.
    auto dest = dir.path() / "plain" / "inner" / "file.dat";
    Outcome run = download(server.url(), dest, expected("content"), "file.dat");
    ASSERT_FALSE(run.result.has_value());
    EXPECT_TRUE(run.result.error().starts_with("Failed to create dir: ")) << run.result.error();
    EXPECT_TRUE(run.lines.back().starts_with("  FAIL: Could not create directory " +
                                             (dir.path() / "plain" / "inner").string() + ": "))
        << run.lines.back();
    EXPECT_EQ(server.hits(), 1u);
}

// Calls download_file directly: the helper's target_for would choose the existing temporary folder
// as the root, whereas here the root itself, two levels deep, is still missing. The 7 is the
// length of "content".
TEST(DownloadFile, AFirstInstallationCreatesItsDirectory) {
    ScriptedServer server({{200, "content"}});
    test::TempDir dir;
    const auto install = dir.path() / "new" / "game";
    auto client = platform::HttpClient::build(platform::kUpdateProfile);
    ASSERT_TRUE(client.has_value());
    auto status = make_update_status();
    test::StderrCapture capture;
    auto done = download_file(*client, server.url(),
                              DownloadTarget{install, "data/file.dat", sha256_hex("content"), 7},
                              *status, "file.dat");
    capture.restore();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(test::read_file(install / "data/file.dat"), "content");
}

// ---- Resuming ------------------------------------------------------------------------

std::string patterned(std::size_t size) {
    // Every 512th byte carries its block's number modulo 256, so the pattern repeats only after
    // 128 KiB. A rest joined on at a slightly wrong offset therefore changes the digest.
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; i += 512)
        body[i] = static_cast<char>(i / 512);
    return body;
}

// Lists what downloads left unfinished. A validator's name counts as well as that of the part it
// belongs to, so one interrupted download gives two entries.
std::vector<std::string> partial_files(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    for (const auto& name : test::dir_listing(dir))
        if (is_partial_file_name(name))
            out.push_back(name);
    return out;
}

TEST(DownloadResume, ACutConnectionIsResumedWithARangeForTheRestOnly) {
    const std::size_t size = 200u << 20;
    // 200 MiB are 209,715,200 bytes; six tenths are 125,829,120, exactly 120 MiB, which is the
    // position the "Resuming" line has to name.
    const std::size_t cut = size / 10 * 6;
    const std::string body = patterned(size);
    test::FaultServer server;
    test::Route route{200, body};
    // Resuming needs both of these: the ETag to show that the content is still the same, and a
    // server that answers a range with just that range.
    route.etag = "\"v1\"";
    route.honour_ranges = true;
    route.fault = {test::Fault::Kind::CutAt, cut};
    // Only the first request is cut, so the second attempt of the same run has to finish the file.
    route.faulty_requests = 1;
    server.route("/big.dat", route);
    test::TempDir dir;

    Outcome run =
        download(server.url("/big.dat"), dir.path() / "big.dat", expected(body), "big.dat");

    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    const auto seen = server.seen("/big.dat");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body_bytes_sent, cut);
    // The range starts at the very byte where the first answer ended: a higher start would leave a
    // hole, a lower one would fetch bytes twice. The second answer then carries the remaining 80
    // MiB.
    EXPECT_EQ(seen[1].range, "bytes=" + std::to_string(cut) + "-");
    EXPECT_EQ(seen[1].if_range, "\"v1\"");
    EXPECT_EQ(seen[1].body_bytes_sent, size - cut);
    EXPECT_EQ(lines_starting(run.lines, "  Resuming ").front(), "  Resuming big.dat at 120.00 MB");
    EXPECT_EQ(file_digest_hex(dir.path() / "big.dat").value(), sha256_hex(body));
    expect_installed_as_said(run, dir.path() / "big.dat");
    EXPECT_TRUE(partial_files(dir.path()).empty());
}

struct LaterRun {
    std::string label;
    std::string etag; // the server's validator when the next run comes
    bool honour_ranges;
    bool resumed;
};

// GoogleTest uses this to print a parameter; without it a failing case would be shown as raw
// bytes.
void PrintTo(const LaterRun& c, std::ostream* os) {
    *os << c.label;
}

class DownloadLaterRun : public ::testing::TestWithParam<LaterRun> {};

// A run whose every attempt broke off leaves the partial file; the next run asks for the
// rest only when the server still has the same content and honours ranges.
TEST_P(DownloadLaterRun, ContinuesThePartialFileOnlyForTheSameContent) {
    const LaterRun& c = GetParam();
    const std::size_t size = 2u << 20;
    // 2,097,152 / 10 is 209,715 in whole numbers, times 6 is 1,258,290: the length of the part
    // that the first run leaves behind.
    const std::size_t cut = size / 10 * 6;
    const std::string body = patterned(size);
    test::FaultServer server;
    test::Route breaking{200, body};
    breaking.etag = "\"v1\"";
    breaking.fault = {test::Fault::Kind::CutAt, cut};
    server.route("/f", breaking);
    test::TempDir dir;
    const auto dest = dir.path() / "data.pak";
    test::write_file(dest, "previous content");

    Outcome first = download(server.url("/f"), dest, expected(body), "data.pak");
    ASSERT_FALSE(first.result.has_value());
    EXPECT_EQ(first.result.error(), "Read error after 3 attempts");
    EXPECT_EQ(test::read_file(dest), "previous content");
    const auto left = partial_files(dir.path());
    ASSERT_EQ(left.size(), 2u); // the part and its validator
    // The name is made from the file's name and the digest of the wanted content, so a part of
    // some other release has a different name and is not continued by mistake.
    EXPECT_EQ(left[0], partial_file_name("data.pak", sha256_hex(body)));

    // Replaces the route but not the record of requests: the three cut ones stay in it, and the
    // later run's single request is the fourth, at index 3.
    test::Route whole{200, body};
    whole.etag = c.etag;
    whole.honour_ranges = c.honour_ranges;
    server.route("/f", whole);
    Outcome next = download(server.url("/f"), dest, expected(body), "data.pak");

    ASSERT_TRUE(next.result.has_value()) << next.result.error();
    const auto seen = server.seen("/f");
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].range, "bytes=" + std::to_string(cut) + "-");
    // The stored validator of the first run is sent even if the server has a newer one. The server
    // decides: on a match it sends the range, otherwise the whole file.
    EXPECT_EQ(seen[3].if_range, "\"v1\"");
    // A resumed run receives 838,862 bytes and any other the full 2,097,152. In that case the old
    // part must be overwritten from its start and not appended to.
    EXPECT_EQ(seen[3].body_bytes_sent, c.resumed ? size - cut : size);
    EXPECT_EQ(lines_starting(next.lines, "  Resuming ").size(), c.resumed ? 1u : 0u);
    EXPECT_EQ(test::read_file(dest), body);
    EXPECT_TRUE(partial_files(dir.path()).empty());
}

// The body is the same in all three cases; just the validator and the handling of ranges differ.
// Only when both fit is the part continued, and the other two must still end with a correct file.
INSTANTIATE_TEST_SUITE_P(Cases, DownloadLaterRun,
                         ::testing::Values(LaterRun{"SameContent", "\"v1\"", true, true},
                                           LaterRun{"ChangedValidator", "\"v2\"", true, false},
                                           LaterRun{"RangesNotHonoured", "\"v1\"", false, false}),
                         [](const auto& info) { return info.param.label; });

// A partial file left complete (the run ended before the rename) is checked, not fetched.
TEST(DownloadResume, AWholePartialFileIsInstalledWithoutARequest) {
    const std::string body = patterned(100'000);
    test::FaultServer server;
    test::TempDir dir;
    // Planted under the exact name that download_file looks for, with no validator beside it: a
    // part of full length is judged by its digest alone. The server has no route for the file, so
    // a request could not help.
    test::write_file(dir.path() / partial_file_name("f", sha256_hex(body)), body);

    Outcome run = download(server.url("/f"), dir.path() / "f", expected(body), "f");

    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_TRUE(server.seen("/f").empty());
    EXPECT_EQ(test::read_file(dir.path() / "f"), body);
    expect_installed_as_said(run, dir.path() / "f");
    EXPECT_EQ(test::dir_listing(dir.path()), std::vector<std::string>{"f"});
}

// ---- A server that sheds load ----------------------------------------------------------

struct SheddingCase {
    std::string label;
    int status;
    std::string status_line;                  // as the FAIL lines name it
    // A function, because a date has to be worked out when the answer is sent; a text fixed
    // beforehand would be out of date by the later requests.
    std::function<std::string()> retry_after; // none: the server asks for no wait
    std::chrono::milliseconds first;          // how long the server sheds every request
    std::chrono::milliseconds least_gap;      // what the server asked for, at the least
    std::size_t least_requests;
};

void PrintTo(const SheddingCase& c, std::ostream* os) {
    *os << c.label;
}

class DownloadShedding : public ::testing::TestWithParam<SheddingCase> {};

// A server turning requests away is waited for as it asks, for as long as the three
// attempts would not last; the attempts are told as usual and the last one is told again.
TEST_P(DownloadShedding, WaitsAsTheServerAsksUntilItServes) {
    // The helper's own retry pause is zero here, so the gaps measured below come from the waiting
    // for the server alone.
    const SheddingCase& c = GetParam();
    const std::string body = patterned(50'000);
    test::FaultServer server;
    server.route("/f", test::Route{200, body});
    test::Shedding shedding;
    shedding.prefix = "/f";
    shedding.first = c.first;
    shedding.status = c.status;
    shedding.retry_after = c.retry_after;
    server.shed(shedding);
    test::TempDir dir;

    Outcome run = download(server.url("/f"), dir.path() / "f", expected(body), "f");

    ASSERT_TRUE(run.result.has_value()) << run.result.error();
    EXPECT_EQ(test::read_file(dir.path() / "f"), body);
    const auto seen = server.seen("/f");
    // At least two requests are required in each case, so back() and the size() - 1 further down
    // are valid.
    ASSERT_GE(seen.size(), c.least_requests);
    EXPECT_EQ(seen.back().status, 200);
    std::chrono::steady_clock::duration gap_before{};
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i].status, c.status) << "request " << i;
        // Measured from the end of one answer to the arrival of the next request, so the time the
        // server took to answer does not count as waiting.
        const auto gap = seen[i + 1].arrived - seen[i].answered;
        EXPECT_GE(gap, c.least_gap) << "request " << i + 1 << " came too soon";
        // gap_before starts at zero, so the first comparison only asks for some wait; from the
        // second on the waits have to grow.
        if (!c.retry_after) { // backing off on our own: each wait longer than the one before
            EXPECT_GT(gap, gap_before) << "request " << i + 1;
        }
        gap_before = gap;
    }
    const auto fails = lines_starting(run.lines, "  FAIL: ");
    const auto retries = lines_starting(run.lines, "  Retry ");
    ASSERT_EQ(fails.size(), seen.size() - 1) << ::testing::PrintToString(run.lines);
    ASSERT_EQ(retries.size(), seen.size() - 1);
    for (std::size_t i = 0; i < fails.size(); ++i) {
        // The count stops at three. Four turned-away requests would be logged as attempts 1, 2, 3
        // and 3, with retries 2, 3, 3 and 3, though each one still gets its own pair of lines.
        const std::size_t attempt = std::min<std::size_t>(i + 1, 3);
        EXPECT_EQ(fails[i], fmt::format("  FAIL: HTTP {} downloading f (attempt {}/3)",
                                        c.status_line, attempt));
        EXPECT_EQ(retries[i], fmt::format("  Retry {}/3 for f", std::min<std::size_t>(i + 2, 3)));
    }
}

// With one second asked for and 2.5 seconds of shedding, requests fall at about 0, 1, 2 and 3
// seconds, hence at least four. That is one more than the usual attempts, so a client that stopped
// at three would fail.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadShedding,
    ::testing::Values(SheddingCase{"UnavailableForLongerThanThreeAttempts", 503,
                                   "503 Service Unavailable", [] { return std::string("1"); },
                                   2500ms, 1000ms, 4},
                      // A date has whole seconds: two seconds ahead is more than one from now.
                      SheddingCase{"TooManyRequestsUntilADate", 429, "429 Too Many Requests",
                                   [] { return test::http_date_in(2s); }, 1500ms, 900ms, 2},
                      SheddingCase{"UnavailableWithoutAWait", 503, "503 Service Unavailable",
                                   nullptr, 1500ms, std::chrono::milliseconds(kLeastServerWait),
                                   3}),
    [](const auto& info) { return info.param.label; });

// ---- Whatever sits at a partial file's name ---------------------------------------------

struct PlantedPartial {
    std::string label;
    // Plants something at the partial file's name or its validator's; `victim` is a
    // player's file outside the installation.
    std::function<void(const std::filesystem::path& part, const std::filesystem::path& validator,
                       const std::filesystem::path& victim)>
        plant;
    std::string error; // empty: the download succeeds; else what creating the part fails with
};

void PrintTo(const PlantedPartial& c, std::ostream* os) {
    *os << c.label;
}

class DownloadPlantedPartial : public ::testing::TestWithParam<PlantedPartial> {};

// Opening a FIFO's other end lets whoever waits on it go on.
void release_fifo(const std::filesystem::path& path) {
    // Opened for writing without blocking: if nobody is reading the FIFO the call fails at once
    // instead of hanging the test. A missing path fails too, since nothing is created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
}

// Each case puts something in the way before the download starts. The download must replace it or
// report it, and must not alter the player's file or hang.
TEST_P(DownloadPlantedPartial, IsNeitherWrittenThroughNorWaitedOn) {
    const PlantedPartial& c = GetParam();
    const std::string body = patterned(100'000);
    test::FaultServer server;
    test::Route route{200, body};
    route.etag = "\"v1\"";
    route.honour_ranges = true;
    server.route("/f", route);
    test::TempDir dir;
    const auto install = dir.path() / "game";
    // Outside the installation folder but in the same temporary directory, and so on the same file
    // system, which a hard link requires.
    const auto victim = dir.path() / "outside" / "victim.txt";
    test::write_file(install / "f", "previous content");
    test::write_file(victim, "the player's own file");
    const auto part = install / partial_file_name("f", sha256_hex(body));
    const std::filesystem::path validator = part.string() + ".validator";
    c.plant(part, validator, victim);

    // Runs on a thread of its own so that a hang can be noticed. The future waits for that thread
    // when it is destroyed, so the FIFOs have to be released after a timeout or the test itself
    // would never end.
    auto done = std::async(std::launch::async, [&] {
        return download(server.url("/f"), install / "f", expected(body), "f");
    });
    if (done.wait_for(20s) != std::future_status::ready) {
        ADD_FAILURE() << "the download waits on what sits at the partial file's name";
        release_fifo(validator);
        release_fifo(part);
    }
    const Outcome run = done.get();

    EXPECT_EQ(test::read_file(victim), "the player's own file");
    struct stat st {};
    ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
    // A count of two would mean that the planted hard link still exists, possibly as the installed
    // file, and that a later write to it would change the player's file.
    EXPECT_EQ(st.st_nlink, 1u) << "the player's file shares its inode";
    if (c.error.empty()) {
        ASSERT_TRUE(run.result.has_value()) << run.result.error();
        EXPECT_EQ(test::read_file(install / "f"), body);
        EXPECT_TRUE(partial_files(install).empty());
    } else {
        ASSERT_FALSE(run.result.has_value());
        // The error names the partial file and not the destination, because that is the entry
        // which could not be created.
        EXPECT_EQ(run.result.error(), "Failed to create " + part.string() + ": " + c.error);
        EXPECT_EQ(run.lines.back(),
                  "  FAIL: Could not create file " + part.string() + ": " + c.error);
        EXPECT_EQ(test::read_file(install / "f"), "previous content");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadPlantedPartial,
    ::testing::Values(
        PlantedPartial{"HardLinkWithAValidator",
                       [](const auto& part, const auto& validator, const auto& victim) {
                           // Both names now lead to one inode, so truncating or appending to the
                           // part would change the player's file. The matching validator makes the
                           // part look like one that may be continued.
                           std::filesystem::create_hard_link(victim, part);
                           test::write_file(validator, "\"v1\"");
                       }},
        PlantedPartial{"HardLinkAlone",
                       [](const auto& part, const auto&, const auto& victim) {
                           std::filesystem::create_hard_link(victim, part);
                       }},
        PlantedPartial{"SymbolicLink",
                       [](const auto& part, const auto& validator, const auto& victim) {
                           // Opening this name in the ordinary way would follow the link and write
                           // into the player's file.
                           std::filesystem::create_symlink(victim, part);
                           test::write_file(validator, "\"v1\"");
                       }},
        PlantedPartial{"FifoAtTheValidator",
                       [](const auto& part, const auto& validator, const auto&) {
                           // The part holds the true first 1000 bytes, so the obstacle is the
                           // validator alone: an ordinary open for reading would wait there for a
                           // writer that never comes.
                           test::write_file(part, patterned(100'000).substr(0, 1000));
                           ASSERT_EQ(::mkfifo(validator.c_str(), 0600), 0);
                       }},
        PlantedPartial{"FifoAtThePartialFile",
                       [](const auto& part, const auto& validator, const auto&) {
                           ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
                           test::write_file(validator, "\"v1\"");
                       }},
        PlantedPartial{"EmptyFolder", [](const auto& part, const auto&,
                                         const auto&) { std::filesystem::create_directory(part); }},
        PlantedPartial{"FolderWithSomethingInside",
                       [](const auto& part, const auto&, const auto&) {
                           // Writing the inner file turns the part's name into a folder with
                           // content. An empty folder can be cleared away, as the case before
                           // expects; this one is kept, and the download fails with the system's
                           // reason.
                           test::write_file(part / "inside.txt", "not ours");
                       },
                       "Directory not empty"}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::transfer
