// The player's hold on a running update, over the real worker and a real server: a pause
// stops the transfers and keeps what they fetched, a resume continues from there, and one
// speed limit, changed while the update runs, holds for all transfers together.

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "release_support.hpp"
#include "support/fault_server.hpp"
#include "transfer/transfer_gate.hpp"
#include "update/manifest.hpp"
#include "update/update_worker.hpp"
#include "update_support.hpp"

namespace vxr::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Route;

constexpr std::uint64_t kMiB = 1 << 20;

// Polls what can be seen until it holds: the update runs on its own thread.
template <class Condition> bool eventually(Condition holds, Clock::duration patience = 30s) {
    const auto end = Clock::now() + patience;
    while (!holds()) {
        if (Clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A release of one large file, resumable as nginx serves it, and an installation without it.
class PlayerControl : public ::testing::Test {
  protected:
    void SetUp() override {
        ::unsetenv("VXR_DEV");
        install = root.path() / "game";
        fs::create_directories(install);
        for (std::size_t i = 0; i < world.size(); ++i)
            world[i] = static_cast<char>('a' + (i * 7919) % 26);
        const test::json doc = test::manifest_json({{"packed/world.dat", world}});
        server.route("/main/manifest.json", Route{200, test::signed_doc(doc, signer)});
        Route file{200, world};
        file.etag = "\"w1\"";
        file.honour_ranges = true;
        server.route("/main/files/world.dat", file);
    }

    // Starts the worker on a thread of its own, as the launcher does.
    void start() {
        worker = std::jthread([this] {
            UpdateConfig c;
            c.install_dir = install;
            c.update_base_url = server.url("/main");
            c.update_fallback_url = server.url("/main");
            c.public_key = signer.public_key;
            WorkerOptions options;
            options.download.retry_pause = 0ms;
            options.download.gate = &gate;
            outcome = run_update_worker(make_update_status(), c, options);
        });
    }

    test::TempDir root{"vxr-control"};
    fs::path install;
    std::string world = std::string(16 * kMiB, '\0');
    test::Signer signer;
    test::FaultServer server;
    transfer::TransferGate gate;
    std::atomic<UpdateOutcome> outcome = UpdateOutcome::Offline;
    std::jthread worker;
};

TEST_F(PlayerControl, APauseStopsTheTransfersAndAResumeContinuesWhereTheyStopped) {
    gate.set_limit(2 * kMiB); // slow enough to pause half-way
    test::StderrCapture capture;
    start();
    ASSERT_TRUE(eventually([&] { return gate.bytes_passed() >= kMiB; }));
    gate.pause();

    // The transfer breaks off: the server's answer ends short of the file.
    const auto first = server.seen("/main/files/world.dat");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_LT(first[0].body_bytes_sent, world.size());
    // ...and nothing more is asked for while the pause lasts.
    const std::uint64_t passed = gate.bytes_passed();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(server.seen("/main/files/world.dat").size(), 1u);
    EXPECT_EQ(gate.bytes_passed(), passed);

    gate.set_limit(std::nullopt);
    gate.resume();
    worker.join();
    capture.restore();
    EXPECT_EQ(outcome, UpdateOutcome::Ready) << ::testing::PrintToString(capture.lines());
    EXPECT_EQ(test::read_file(install / "packed/world.dat"), world);

    // The second request asks for the rest only, guarded by the first answer's validator, and
    // gets exactly the rest: what the first fetched is not fetched again.
    const auto both = server.seen("/main/files/world.dat");
    ASSERT_EQ(both.size(), 2u) << ::testing::PrintToString(capture.lines());
    std::uint64_t kept = 0;
    ASSERT_EQ(std::sscanf(both[1].range.c_str(), "bytes=%lu-", &kept), 1) << both[1].range;
    EXPECT_GE(kept, kMiB);
    EXPECT_EQ(both[1].if_range, "\"w1\"");
    EXPECT_EQ(both[1].body_bytes_sent, world.size() - kept);
    const auto lines = capture.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("  Paused: world.dat at ");
    })) << ::testing::PrintToString(lines);
    EXPECT_FALSE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.starts_with("  Retry ");
    })) << "a pause uses up no attempt";
}

// The limit holds while it is set (however slow the machine, a download cannot beat it), and
// a new one takes effect in the same run.
TEST_F(PlayerControl, ALimitHoldsAndAChangeTakesEffectInTheSameRun) {
    const std::uint64_t rate = kMiB;
    gate.set_limit(rate);
    const auto start_time = Clock::now();
    start();
    ASSERT_TRUE(eventually([&] { return gate.bytes_passed() >= 2 * kMiB; }));
    const double seconds = std::chrono::duration<double>(Clock::now() - start_time).count();
    // 2 MiB at 1 MiB/s, less the quarter second the gate may save up and one piece.
    EXPECT_GE(seconds, (2.0 * kMiB - 0.25 * rate - 64 * 1024) / rate);

    gate.set_limit(std::nullopt);
    const auto lifted = Clock::now();
    worker.join();
    EXPECT_EQ(outcome, UpdateOutcome::Ready);
    EXPECT_EQ(test::read_file(install / "packed/world.dat"), world);
    // The remaining 14 MiB would take fourteen seconds at the old limit.
    EXPECT_LT(Clock::now() - lifted, 5s);
}

} // namespace
} // namespace vxr::update
