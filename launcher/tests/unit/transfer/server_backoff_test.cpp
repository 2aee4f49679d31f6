// What a server that sheds load asks for, and how the transfers to it wait together.

#include <atomic>
#include <chrono>
#include <deque>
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

// ---- Who waits after a refusal ---------------------------------------------------------

// What the server answered before another file asks for a place.
enum class Before {
    FileRefused,                 // one file turned away without a wait
    FileRefusedAsking,           // one file turned away with "Retry-After"
    RefusedForNoFile,            // a request for no file in particular turned away without a wait
    ServedAfterRefusedForNoFile, // as above, then an answer that was out all along is served
};

struct WaitCase {
    std::string label;
    Before before;
    bool another_file_waits;
};

void PrintTo(const WaitCase& c, std::ostream* os) {
    *os << c.label;
}

class WhoWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WhoWaits, AfterARefusal) {
    const WaitCase& c = GetParam();
    ServerBackoff backoff(0ms);
    const std::string server = "http://127.0.0.1:1";
    ServerBackoff::FileWait refused;
    switch (c.before) {
    case Before::FileRefused: backoff.enter(server, &refused).shed(std::nullopt); break;
    case Before::FileRefusedAsking: backoff.enter(server, &refused).shed(milliseconds(300)); break;
    case Before::RefusedForNoFile: backoff.enter(server).shed(std::nullopt); break;
    case Before::ServedAfterRefusedForNoFile: {
        ServerBackoff::FileWait other;
        auto out_all_along = backoff.enter(server, &other);
        backoff.enter(server).shed(std::nullopt);
        out_all_along.served();
        break;
    }
    }
    ServerBackoff::FileWait another;
    EXPECT_EQ(!backoff.try_enter(server, &another).has_value(), c.another_file_waits);
    // Another server is never held back.
    EXPECT_TRUE(backoff.try_enter("http://127.0.0.1:2", &another).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WhoWaits,
    ::testing::Values(WaitCase{"FileRefused", Before::FileRefused, false},
                      WaitCase{"FileRefusedAsking", Before::FileRefusedAsking, true},
                      WaitCase{"RefusedForNoFile", Before::RefusedForNoFile, true},
                      WaitCase{"ServedAfterRefusedForNoFile", Before::ServedAfterRefusedForNoFile,
                               false}),
    [](const auto& info) { return info.param.label; });

// ---- How long a refused file waits ---------------------------------------------------------

struct FileWaitCase {
    std::string label;
    bool others_served; // another request was served just before the refusal
    int refused_before; // refusals of this file in a row before this one
    std::optional<milliseconds> asked;
    milliseconds least;
    milliseconds most; // the step and up to half of it again
};

void PrintTo(const FileWaitCase& c, std::ostream* os) {
    *os << c.label;
}

class RefusedFile : public ::testing::TestWithParam<FileWaitCase> {};

TEST_P(RefusedFile, WaitsAsLongAsTheServerShows) {
    const FileWaitCase& c = GetParam();
    ServerBackoff backoff(2s); // the player's pause
    const std::string server = "http://127.0.0.1:1";
    ServerBackoff::FileWait other;
    ServerBackoff::FileWait refused{c.refused_before, {}};
    auto served = backoff.enter(server, &other);
    auto pass = backoff.enter(server, &refused);
    if (c.others_served)
        served.served();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(pass.shed(c.asked));
    const auto after = std::chrono::steady_clock::now();
    EXPECT_GE(refused.resume_at, before + c.least);
    EXPECT_LE(refused.resume_at, after + c.most);
    EXPECT_EQ(refused.refusals, c.refused_before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedFile,
    ::testing::Values(
        // Nothing served: as long as for a server that refuses everything.
        FileWaitCase{"FirstWhileNothingIsServed", false, 0, std::nullopt, 2s, 3s},
        FileWaitCase{"SecondWhileNothingIsServed", false, 1, std::nullopt, 4s, 6s},
        FileWaitCase{"ManyWhileNothingIsServed", false, 12, std::nullopt, 60s, 60s},
        // Others served: soon, as this one may be next.
        FileWaitCase{"FirstWhileOthersAreServed", true, 0, std::nullopt, 250ms, 375ms},
        FileWaitCase{"ThirdWhileOthersAreServed", true, 2, std::nullopt, 1s, 1500ms},
        // What the server asks for, whatever else it does.
        FileWaitCase{"AskingWhileOthersAreServed", true, 0, 5s, 5s, 5s},
        FileWaitCase{"AskingForNothing", false, 3, 0ms, kLeastServerWait, kLeastServerWait}),
    [](const auto& info) { return info.param.label; });

// ---- How many go at once ------------------------------------------------------------------

// `count` requests, each for a file of its own, all answered alike.
struct Crowd {
    int count;
    bool served;
};

struct AtOnceCase {
    std::string label;
    std::vector<Crowd> crowds;
    int at_once; // how many may go together afterwards
};

void PrintTo(const AtOnceCase& c, std::ostream* os) {
    *os << c.label;
}

class RequestsAtOnce : public ::testing::TestWithParam<AtOnceCase> {};

TEST_P(RequestsAtOnce, FollowWhatTheServerAnswers) {
    const AtOnceCase& c = GetParam();
    ServerBackoff backoff(0ms);
    const std::string server = "http://127.0.0.1:1";
    // A file of its own for every request, none refused before.
    std::deque<ServerBackoff::FileWait> files;
    for (const Crowd& crowd : c.crowds) {
        std::vector<ServerBackoff::Pass> out;
        // The first waits for whatever the answers before asked; the rest go with it.
        out.push_back(backoff.enter(server, &files.emplace_back()));
        while (out.size() < static_cast<std::size_t>(crowd.count)) {
            auto pass = backoff.try_enter(server, &files.emplace_back());
            ASSERT_TRUE(pass.has_value()) << "request " << out.size() << " held back";
            out.push_back(std::move(*pass));
        }
        for (auto& pass : out) {
            if (crowd.served)
                pass.served();
            else
                pass.shed(std::nullopt);
        }
    }
    std::vector<ServerBackoff::Pass> out;
    out.push_back(backoff.enter(server, &files.emplace_back()));
    while (out.size() < 64) {
        auto pass = backoff.try_enter(server, &files.emplace_back());
        if (!pass)
            break;
        out.push_back(std::move(*pass));
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(c.at_once));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestsAtOnce,
    ::testing::Values(
        // One crowd turned away: half as many at once.
        AtOnceCase{"OneCrowdRefused", {{16, false}}, 8},
        // Above that, served answers add one request for every limit's worth.
        AtOnceCase{"ServedAfterOneCrowd", {{16, false}, {8, true}}, 8},
        // Refused again and again: down to one at a time.
        AtOnceCase{"RefusedAgainAndAgain", {{16, false}, {8, false}, {4, false}, {2, false}}, 1},
        // Served answers bring it back to where the first refusals left it, one each.
        AtOnceCase{
            "ServedAfterRefusedAgain",
            {{16, false}, {8, false}, {4, false}, {2, false}, {1, true}, {2, true}, {4, true}},
            8}),
    [](const auto& info) { return info.param.label; });

} // namespace
} // namespace vxr::transfer
