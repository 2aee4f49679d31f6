// The player's pause and speed limit over transfers on several threads.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "transfer/transfer_gate.hpp"

namespace vxr::transfer {
namespace {

using namespace std::chrono_literals;
using Clock = TransferGate::Clock;

constexpr std::size_t kPiece = 64 * 1024;

TEST(RateLimit, ParsesAsCurlSpellsIt) {
    const std::pair<const char*, std::optional<std::uint64_t>> good[] = {
        {"4M", 4u << 20},     {"4m", 4u << 20},    {"512k", 512u << 10},
        {"1.5K", 1536},       {"2G", 2ull << 30},  {"100000", 100000},
        {"0.5M", 512u << 10}, {"0", std::nullopt}, {"0M", std::nullopt},
    };
    for (const auto& [text, rate] : good) {
        auto parsed = parse_rate_limit(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        EXPECT_EQ(*parsed, rate) << text;
    }
    for (const char* bad :
         {"", "M", "-1M", "4MB", "4 M", "1.", ".5M", "1e6", "4T", "0x10", "99999999999999G"})
        EXPECT_FALSE(parse_rate_limit(bad)) << bad;
}

// A positive rate too small to count in whole bytes is still a limit: the gate holds it to
// its floor, as it does "1"; only a zero means none.
TEST(RateLimit, ASmallPositiveRateIsHeldToTheFloor) {
    for (const char* text : {"1", "0.9k", "0.5", "0.9", "0.000001", "0.000001K", "0.00001M"}) {
        auto parsed = parse_rate_limit(text);
        ASSERT_TRUE(parsed) << text << ": " << parsed.error();
        ASSERT_TRUE(parsed->has_value()) << text << " was taken as no limit";
        TransferGate gate;
        gate.set_limit(*parsed);
        EXPECT_EQ(gate.limit(), kMinRateLimit) << text;
    }
}

// Pieces admitted by `threads` threads for `span`; all of them together.
std::uint64_t admitted_by_threads(TransferGate& gate, int threads, Clock::duration span) {
    std::atomic<std::uint64_t> total = 0;
    const auto end = Clock::now() + span;
    std::vector<std::jthread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            while (Clock::now() < end && gate.admit(kPiece))
                total += kPiece;
        });
    workers.clear();
    return total;
}

// One budget for all: four transfers together get what one would. However slow the machine,
// the limit is an upper bound; the lower bound only says the limit does not starve them.
TEST(TransferGate, OneLimitIsSharedByEveryTransfer) {
    for (const int threads : {1, 4}) {
        TransferGate gate;
        const std::uint64_t rate = 4u << 20;
        gate.set_limit(rate);
        const auto start = Clock::now();
        const std::uint64_t total = admitted_by_threads(gate, threads, 1s);
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // At most the limit over the time taken, plus the saved-up quarter second and the
        // one piece each thread may take as it starts.
        const double most =
            static_cast<double>(rate) * (seconds + 0.25) + static_cast<double>(threads * kPiece);
        EXPECT_LE(static_cast<double>(total), most) << threads << " threads";
        EXPECT_GE(total, rate / 2) << threads << " threads";
        EXPECT_EQ(gate.bytes_passed(), total);
    }
}

TEST(TransferGate, AChangedLimitTakesEffectAtOnce) {
    TransferGate gate;
    gate.set_limit(kMinRateLimit); // one piece every four seconds
    ASSERT_TRUE(gate.admit(kPiece));
    std::atomic<bool> through = false;
    std::jthread waiting([&] { through = gate.admit(kPiece); });
    // Lifting the limit lets the waiting piece through long before its four seconds.
    const auto lifted = Clock::now();
    gate.set_limit(std::nullopt);
    waiting.join();
    EXPECT_TRUE(through);
    EXPECT_LT(Clock::now() - lifted, 2s);
    EXPECT_EQ(gate.limit(), std::nullopt);
    gate.set_limit(1);
    EXPECT_EQ(gate.limit(), kMinRateLimit) << "a limit below the lowest is the lowest";
}

TEST(TransferGate, APauseStopsTransfersUntilResumed) {
    TransferGate gate;
    EXPECT_TRUE(gate.admit(kPiece));
    gate.pause();
    EXPECT_TRUE(gate.paused());
    EXPECT_FALSE(gate.admit(kPiece)) << "a transfer stops at its next piece";
    gate.charge(kPiece); // a body read whole is still counted
    EXPECT_EQ(gate.bytes_passed(), 2 * kPiece);

    std::atomic<bool> resumed = false;
    std::jthread waiting([&] {
        gate.wait_while_paused();
        resumed = true;
    });
    EXPECT_FALSE(resumed);
    gate.resume();
    waiting.join();
    EXPECT_TRUE(resumed);
    EXPECT_TRUE(gate.admit(kPiece));
}

} // namespace
} // namespace vxr::transfer
