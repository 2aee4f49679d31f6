// What a server that sheds load asks for, and how the transfers to it wait together.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "transfer/server_backoff.hpp"

namespace vxr::transfer {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

struct RetryAfterCase {
    std::string value;
    std::optional<milliseconds> wait;
};

void PrintTo(const RetryAfterCase& c, std::ostream* os) {
    *os << '"' << c.value << '"';
}

class RetryAfter : public ::testing::TestWithParam<RetryAfterCase> {};

// "Now" is Sun, 06 Nov 1994 08:49:30 GMT, seven seconds before RFC 9110's example date.
TEST_P(RetryAfter, IsReadAsSecondsOrADateAndCapped) {
    const auto now = std::chrono::system_clock::from_time_t(784111770);
    EXPECT_EQ(retry_after_wait(GetParam().value, now), GetParam().wait);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfter,
    ::testing::Values(RetryAfterCase{"0", 0ms}, RetryAfterCase{"5", 5s},
                      RetryAfterCase{" 120 ", 60s}, RetryAfterCase{"60", 60s},
                      RetryAfterCase{"99999999999999999999", 60s},
                      RetryAfterCase{"Sun, 06 Nov 1994 08:49:37 GMT", 7s},
                      RetryAfterCase{"Sunday, 06-Nov-94 08:49:37 GMT", 7s},
                      RetryAfterCase{"Sun Nov  6 08:49:37 1994", 7s},
                      RetryAfterCase{"Sun, 06 Nov 1994 09:49:37 GMT", 60s},
                      RetryAfterCase{"Sun, 06 Nov 1994 08:00:00 GMT", 0ms},
                      RetryAfterCase{"", std::nullopt}, RetryAfterCase{"-5", std::nullopt},
                      RetryAfterCase{"1.5", std::nullopt}, RetryAfterCase{"soon", std::nullopt},
                      RetryAfterCase{"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt}));

TEST(ServerOf, IsTheSchemeAndAuthority) {
    EXPECT_EQ(server_of("http://127.0.0.1:8080/files/a/b"), "http://127.0.0.1:8080");
    EXPECT_EQ(server_of("https://cdn.example/x?y"), "https://cdn.example");
    EXPECT_EQ(server_of("https://cdn.example"), "https://cdn.example");
}

// A shed answer holds back every transfer to that server, not only the one that got it.
TEST(ServerBackoff, OneServersWaitHoldsEveryTransferToIt) {
    ServerBackoff backoff(0ms);
    const std::string server = "http://127.0.0.1:1";
    {
        auto a = backoff.enter(server);
        auto b = backoff.enter(server);
        EXPECT_TRUE(a.shed(milliseconds(300)));
        b.served();
    }
    const auto asked_at = std::chrono::steady_clock::now();
    auto c = backoff.enter(server);
    EXPECT_GE(std::chrono::steady_clock::now() - asked_at, 290ms);
    c.served();
    // Another server is not held back.
    backoff.enter("http://127.0.0.1:2").served();
}

// After shed answers fewer go at once: half as many as were out, until answers are served.
TEST(ServerBackoff, ShedAnswersHalveTheRequestsAtOnce) {
    ServerBackoff backoff(0ms);
    const std::string server = "http://127.0.0.1:1";
    std::vector<ServerBackoff::Pass> out;
    for (int i = 0; i < 8; ++i)
        out.push_back(backoff.enter(server));
    // One crowd of answers, all shed: one halving, from eight to four.
    for (auto& pass : out)
        pass.shed(milliseconds(0));
    out.clear();
    std::vector<ServerBackoff::Pass> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(backoff.enter(server));
    // A fifth gets in only once one of the four is answered.
    std::atomic<bool> answered{false};
    std::atomic<bool> entered_after_an_answer{false};
    std::thread fifth([&] {
        auto pass = backoff.enter(server);
        entered_after_an_answer = answered.load();
        pass.served();
    });
    answered = true;
    held.front().served();
    fifth.join();
    EXPECT_TRUE(entered_after_an_answer.load());
}

} // namespace
} // namespace vxr::transfer
