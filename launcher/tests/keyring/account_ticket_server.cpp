// The ticket-refresh server over real loopback sockets, with fakes of the identity provider
// and the back end.

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "account/secret.hpp"
#include "account/ticket_server.hpp"
#include "integration/account_support.hpp"
#include "keyring/keyring_support.hpp"
#include "support/hostile_peer.hpp"

namespace vxr::account::test {
namespace {

using vxr::test::Clock;
using vxr::test::open_silent_connection;
using vxr::test::Stall;

// The ticket server's cap on open connections.
constexpr std::size_t kServerConnections = 8;

// The ticket server runs on its own thread and is called over loopback, while two fake servers
// stand in for the token endpoint and the back end. An authorized POST /refresh loads the stored
// token, exchanges it, saves a rotated one if it came, and passes the back end's ticket on. Tests
// steer the fakes through the status, body and delay members, which must be set before the request
// that uses them. Later tests use raw sockets to check limits on time, size and connections. Many
// leave the store empty, so that the 500 about a missing token proves a request got past the
// secret check.
class TicketServerTest : public AccountTest {
  protected:
    void SetUp() override {
        AccountTest::SetUp();
        store_ = unique_store_name("ticket");
        secret_ = secret(generate_refresh_secret());
        idp_.http.Post("/application/o/token/",
                       [this](const httplib::Request& req, httplib::Response& res) {
                           token_requests_.add(req);
                           int now = ++in_flight_;
                           // Raises the recorded maximum without a lock. A failed exchange reloads
                           // `seen`, and the loop ends once the maximum is at least `now`. If two
                           // requests overlap, the second has now = 2 and lifts the maximum from 1
                           // to 2.
                           for (int seen = most_in_flight_;
                                now > seen && !most_in_flight_.compare_exchange_weak(seen, now);) {
                           }
                           // The request still counts as in flight during this sleep, so a delay
                           // widens the window in which an overlap would show.
                           std::this_thread::sleep_for(std::chrono::milliseconds(token_delay_ms_));
                           --in_flight_;
                           res.status = token_status_;
                           res.set_content(token_body_, "application/json");
                       });
        backend_.http.Post("/api/auth/game-token",
                           [this](const httplib::Request& req, httplib::Response& res) {
                               ticket_requests_.add(req);
                               // This runs on the back end's thread while the test reads the
                               // result on its own, so both sides take the lock.
                               std::lock_guard g(lock_);
                               store_at_ticket_ = peek(store_);
                               res.status = ticket_status_;
                               res.set_content(ticket_body_, "application/json");
                           });
        backend_.start();
        idp_.start();

        auto bound = bind_ticket_server();
        ASSERT_TRUE(bound.has_value()) << bound.error();
        ASSERT_GT(bound->port, 0);
        port_ = bound->port;
        // Taken before `bound` is moved into the thread. The move hands over ownership but leaves
        // the server object where it is, so the pointer holds until the thread's function
        // finishes.
        raw_ = bound->server.get();
        thread_ = std::thread(run_ticket_server, std::move(*bound), secret_,
                              endpoints_for(backend_, idp_), store_);
        // The tests and the stop() in TearDown need a server that is already running, so set-up
        // does not return before that.
        while (!raw_->is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void TearDown() override {
        // TearDown also runs when an assertion ended SetUp early. The thread was then never
        // started and raw_ is still null.
        if (thread_.joinable()) {
            // The order matters: join() would wait forever on a server not told to stop, and
            // wiping the store before the join could let a late refresh write it again.
            raw_->stop();
            thread_.join();
        }
        wipe(store_);
        AccountTest::TearDown();
    }

    // Each call uses a new client and so a new connection. Without an authorization value the
    // header is left out altogether. The body is sent for POST and PUT only, and a method not
    // named below goes out as OPTIONS.
    httplib::Result call(const std::string& method, const std::string& target,
                         std::optional<std::string> authorization, const std::string& body = "") {
        httplib::Client client("127.0.0.1", port_);
        client.set_read_timeout(20, 0);
        httplib::Headers headers;
        if (authorization)
            headers.emplace("Authorization", *authorization);
        if (method == "GET")
            return client.Get(target.c_str(), headers);
        if (method == "POST")
            return client.Post(target.c_str(), headers, body, "application/octet-stream");
        if (method == "PUT")
            return client.Put(target.c_str(), headers, body, "text/plain");
        if (method == "DELETE")
            return client.Delete(target.c_str(), headers);
        return client.Options(target.c_str(), headers);
    }
    std::string bearer() const { return "Bearer " + secret_; }

    // Keeps the log order and drops lines of other origin, so tests can compare the whole list and
    // catch a missing, extra or misplaced line.
    std::vector<std::string> ipc_lines() const {
        std::vector<std::string> out;
        for (const auto& l : log_lines())
            if (l.starts_with("[LAUNCHER-IPC]") || l.starts_with("[KEYRING]"))
                out.push_back(l);
        return out;
    }

    void preload(const std::string& token) {
        ASSERT_GE(add_key("user", description_of(store_).c_str(), token.data(), token.size(),
                          KEY_SPEC_SESSION_KEYRING),
                  0);
    }

    TokenStoreName store_;
    std::string secret_;
    // Atomic because requests to the token endpoint may be handled on several threads at once.
    std::atomic<int> in_flight_{0}, most_in_flight_{0};
    FakeServer backend_, idp_;
    Recorded token_requests_, ticket_requests_;
    // Plain members read by the fakes' handler threads, so a test sets them before it sends a
    // request and leaves them alone while one is running.
    int token_status_ = 200, ticket_status_ = 200, token_delay_ms_ = 0;
    std::string token_body_ = "{}", ticket_body_ = "{}";
    std::mutex lock_;
    std::optional<std::string> store_at_ticket_;
    int port_ = 0;
    httplib::Server* raw_ = nullptr;
    std::thread thread_;
};

// All seven credentials are tried on all six targets, 42 requests in total. Unknown paths must
// give 401 and not 404, which means the secret is checked before the path is looked at.
TEST_F(TicketServerTest, WithoutTheExactSecretEveryPathIsUnauthorized) {
    // Differs from the secret in its last character alone, so a comparison that stopped early or
    // checked just the length would let it through. The 47-character prefix in the list is a wrong
    // value only as long as the secret is longer than that.
    std::string near_miss = secret_;
    near_miss.back() = near_miss.back() == '0' ? '1' : '0';
    const std::optional<std::string> credentials[] = {
        std::nullopt,
        "bearer " + secret_,
        "Bearer " + near_miss,
        "Bearer " + secret_.substr(0, 47),
        "Bearer " + secret_ + "0",
        "Basic " + secret_,
        secret_,
    };
    const std::pair<const char*, const char*> targets[] = {
        {"POST", "/refresh"}, {"GET", "/refresh"}, {"POST", "/refresh?x=1"},
        {"GET", "/"},         {"PUT", "/other"},   {"DELETE", "/refresh/"},
    };
    for (const auto& auth : credentials) {
        for (const auto& [method, target] : targets) {
            SCOPED_TRACE(std::string(method) + " " + target + " with " +
                         (auth ? "a wrong value" : "no header"));
            auto res = call(method, target, auth, "ignored");
            ASSERT_TRUE(res) << httplib::to_string(res.error());
            EXPECT_EQ(res->status, 401);
            EXPECT_EQ(res->body, "unauthorized");
            EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
        }
    }
    // A refused request leaves no line in the log, so it never got as far as loading the stored
    // token.
    EXPECT_TRUE(ipc_lines().empty());
    EXPECT_TRUE(token_requests_.all().empty());
}

TEST_F(TicketServerTest, AuthorizedRequestsToAnythingButPostRefreshAreNotFound) {
    // The target is compared as a whole: a query, even an empty one after "?", a trailing or
    // doubled slash, or a capital letter makes it another path.
    const std::pair<const char*, const char*> targets[] = {
        {"GET", "/refresh"},     {"POST", "/refresh?x=1"}, {"POST", "/refresh/"},
        {"POST", "/"},           {"PUT", "/refresh"},      {"DELETE", "/refresh"},
        {"OPTIONS", "/refresh"}, {"POST", "/Refresh"},     {"POST", "/refresh?"},
        {"POST", "//refresh"},
    };
    for (const auto& [method, target] : targets) {
        SCOPED_TRACE(std::string(method) + " " + target);
        auto res = call(method, target, bearer(), "x");
        ASSERT_TRUE(res) << httplib::to_string(res.error());
        EXPECT_EQ(res->status, 404);
        EXPECT_EQ(res->body, "not found");
        EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=UTF-8");
    }
    // The header name is matched without regard to case.
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Get("/elsewhere", {{"authorization", bearer()}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 404);
    EXPECT_TRUE(ipc_lines().empty());
}

TEST_F(TicketServerTest, NoStoredTokenIsAServerError) {
    auto res = call("POST", "/refresh", bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"error":"no refresh token in keyring"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    // The refresh ends at the failed load: there is no "exchanging" line, and the token endpoint
    // sees no request.
    EXPECT_EQ(ipc_lines(),
              (std::vector<std::string>{
                  "[LAUNCHER-IPC] /refresh request received",
                  "[KEYRING] load returned no entry: No matching entry found in secure storage",
                  "[LAUNCHER-IPC] refresh failed: no refresh token in keyring"}));
    EXPECT_TRUE(token_requests_.all().empty());
}

// The same 400 that makes a session restore clear the store only fails this refresh. The token
// stays, no "cleared" line is logged, and the back end is not asked for a ticket.
TEST_F(TicketServerTest, ARejectedGrantIsReportedAndKeepsTheStoredToken) {
    const std::string stored = secret("rt-server-stored-1001");
    preload(stored);
    token_status_ = 400;
    token_body_ = R"({"error":"invalid_grant"})";
    auto res = call("POST", "/refresh", bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body,
              R"({"error":"refresh exchange failed: Refresh failed: HTTP 400 Bad Request"})");
    EXPECT_EQ(ipc_lines(),
              (std::vector<std::string>{
                  "[LAUNCHER-IPC] /refresh request received",
                  "[KEYRING] load OK (token len=" + std::to_string(stored.size()) + ")",
                  "[LAUNCHER-IPC] exchanging refresh_token at Authentik",
                  "[LAUNCHER-IPC] refresh failed: refresh exchange failed: Refresh failed: HTTP "
                  "400 Bad Request"}));
    EXPECT_EQ(peek(store_), stored);
    EXPECT_TRUE(ticket_requests_.all().empty());
}

TEST_F(TicketServerTest, ASuccessfulRefreshRotatesTheStoredTokenBeforeTheTicketIsMinted) {
    const std::string old_token = secret("rt-server-old-2002");
    const std::string new_token = secret("rt-server-new-2002");
    const std::string access = secret("at-server-2002");
    preload(old_token);
    token_body_ = R"({"access_token":")" + access + R"(","refresh_token":")" + new_token + R"("})";
    // In a raw string the backslashes are part of the body, so the ticket's value is
    // tk-"fresh"-2002. The answer must carry the quotes escaped again, or it would not be valid
    // JSON.
    ticket_body_ = R"({"ticket":"tk-\"fresh\"-2002"})";
    auto res = call("POST", "/refresh", bearer(), "any body the client likes");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, R"({"ticket":"tk-\"fresh\"-2002"})");
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    {
        std::lock_guard g(lock_);
        // The back end read the store while it was handling the ticket request, so finding the new
        // token there proves that the save came first. Had the ticket failed, the rotated token
        // would already have been kept.
        EXPECT_EQ(store_at_ticket_, new_token);
    }
    EXPECT_EQ(peek(store_), new_token);
    auto grants = token_requests_.all();
    ASSERT_EQ(grants.size(), 1u);
    // Letters, digits and hyphens need no form encoding, so the old token appears here unchanged.
    EXPECT_EQ(grants[0].body,
              "grant_type=refresh_token&client_id=vxr-launcher&refresh_token=" + old_token);
    auto tickets = ticket_requests_.all();
    ASSERT_EQ(tickets.size(), 1u);
    // The back end is shown the access token from the exchange, not the secret that the local
    // client presented.
    EXPECT_EQ(tickets[0].get_header_value("Authorization"), "Bearer " + access);
    EXPECT_EQ(ipc_lines(),
              (std::vector<std::string>{
                  "[LAUNCHER-IPC] /refresh request received",
                  "[KEYRING] load OK (token len=" + std::to_string(old_token.size()) + ")",
                  "[LAUNCHER-IPC] exchanging refresh_token at Authentik",
                  "[LAUNCHER-IPC] exchange OK — got new refresh_token: true",
                  "[KEYRING] save OK (token len=" + std::to_string(new_token.size()) + ")",
                  "[LAUNCHER-IPC] minting fresh game ticket"}));
}

TEST_F(TicketServerTest, WithoutRotationTheStoredTokenStaysAndATicketFailureIsPassedOn) {
    const std::string stored = secret("rt-server-kept-3003");
    preload(stored);
    token_body_ = R"({"access_token":"at-server-3003"})";
    secret("at-server-3003");
    ticket_status_ = 401;
    ticket_body_ = R"({"detail":"Token expired"})";
    auto res = call("POST", "/refresh", bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // The back end's 401 reaches the client as a 500, with the status and the "detail" text joined
    // into one message. A 401 from this server itself would mean a wrong secret.
    EXPECT_EQ(res->body, R"({"error":"HTTP 401 Unauthorized: Token expired"})");
    EXPECT_EQ(peek(store_), stored);
    EXPECT_TRUE(logged("[LAUNCHER-IPC] exchange OK — got new refresh_token: false"));
    EXPECT_TRUE(logged("[LAUNCHER-IPC] refresh failed: HTTP 401 Unauthorized: Token expired"));
}

// Wrong secrets must not lead to a lockout: after a thousand refusals the right one is still
// accepted at once.
TEST_F(TicketServerTest, AThousandWrongSecretsDoNotStopTheRightOne) {
    std::string wrong = secret_;
    for (int i = 0; i < 1000; ++i) {
        // Walks through the positions and writes the digit at (7i + 3) mod 16: '3' for i = 0, 'a'
        // for i = 1, '1' for i = 2. The changes add up, so later values differ from the secret in
        // many places.
        wrong[static_cast<std::size_t>(i) % wrong.size()] = "0123456789abcdef"[(i * 7 + 3) % 16];
        // The digit written may be the one already there: if the secret begins with '3', the first
        // round changes nothing. The first character is then replaced to make the value wrong
        // after all.
        if (wrong == secret_)
            wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
        auto res = call("POST", "/refresh", "Bearer " + wrong);
        ASSERT_TRUE(res) << i;
        ASSERT_EQ(res->status, 401) << i;
    }
    auto res = call("POST", "/refresh", bearer());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"error":"no refresh token in keyring"})");
}

TEST_F(TicketServerTest, RefreshesAreHandledOneAtATime) {
    preload(secret("rt-serial-4004"));
    token_body_ = R"({"access_token":"at-serial-4004"})";
    secret("at-serial-4004");
    ticket_body_ = R"({"ticket":"tk-serial"})";
    // Each exchange is held for 150 ms, so three clients handled in parallel would overlap at the
    // token endpoint and push the maximum above 1. One at a time, they need at least 450 ms
    // together.
    token_delay_ms_ = 150;
    std::vector<std::thread> clients;
    std::atomic<int> served{0};
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&] {
            auto res = call("POST", "/refresh", bearer());
            // The client threads only count good answers, and the expectations are checked on the
            // test's thread after all have been joined.
            if (res && res->status == 200 && res->body == R"({"ticket":"tk-serial"})")
                ++served;
        });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(served.load(), 3);
    EXPECT_EQ(token_requests_.all().size(), 3u);
    EXPECT_EQ(most_in_flight_.load(), 1);
}

TEST_F(TicketServerTest, APostWithoutABodyIsServedAtOnce) {
    // HTTP/1.1: no Content-Length and no Transfer-Encoding means no body. The connection stays
    // open, as a client waiting for its answer keeps it.
    int fd = open_silent_connection(port_);
    ASSERT_GE(fd, 0);
    const std::string request =
        "POST /refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() + "\r\n\r\n";
    // MSG_NOSIGNAL turns a connection closed by the server into a failed send instead of a SIGPIPE
    // that would end the whole test program. A partial send fails the assertion as well.
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string answer;
    char buffer[512];
    pollfd p{fd, POLLIN, 0};
    // Well inside the server's whole-request deadline, after which it would refuse.
    while (::poll(&p, 1, 2000) == 1) {
        // Zero means that the server closed the connection after its answer. If it keeps the
        // connection open, two seconds of silence end the loop instead.
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500 ")) << answer;
    EXPECT_TRUE(answer.ends_with(R"({"error":"no refresh token in keyring"})")) << answer;
    EXPECT_EQ(ipc_lines().front(), "[LAUNCHER-IPC] /refresh request received");
}

TEST_F(TicketServerTest, StallingConnectionsAreCutOffAndDoNotBlockTheNextClient) {
    // More stalling connections than the server has reader threads.
    struct Case {
        const char* label;
        std::string request;
        std::chrono::milliseconds gap;
        bool complete;
    };
    // A whole request, dribbled so slowly that it would take about 30 s; every single byte
    // comes well within any per-read time-out.
    std::string dribbled = "POST /refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
    // Four bytes are kept back for the closing line breaks, so the request is exactly 100 bytes
    // long. At one byte every 300 ms it takes 100 x 0.3 = 30 s.
    dribbled.append(100 - dribbled.size() - 4, 'p');
    dribbled += "\r\n\r\n";
    const Case cases[] = {
        {"silent", "", std::chrono::milliseconds(0), false},
        {"silent", "", std::chrono::milliseconds(0), false},
        {"silent", "", std::chrono::milliseconds(0), false},
        {"half a request line", "POST /refr", std::chrono::milliseconds(0), false},
        {"dribbling", dribbled, std::chrono::milliseconds(300), true},
        {"dribbling", dribbled, std::chrono::milliseconds(300), true},
    };
    std::vector<int> fds;
    // All the connections are opened before the client calls, so the client arrives behind them.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        int fd = open_silent_connection(port_);
        ASSERT_GE(fd, 0);
        fds.push_back(fd);
    }
    // Starting from KeptWaiting makes a staller that reports nothing count as a failure. The
    // vectors have their final size before the threads start and each thread writes its own
    // element, so no lock is needed.
    std::vector<Stall> seen(std::size(cases), Stall::KeptWaiting);
    std::vector<std::string> answers(std::size(cases));
    std::vector<std::thread> stallers;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        stallers.emplace_back([&, i] {
            seen[i] = vxr::test::stall(fds[i], cases[i].request, cases[i].gap, cases[i].complete,
                                       &answers[i]);
        });

    // Called while the stallers are still at work; after the joins below it would no longer show
    // that the server can serve someone in between.
    auto res = call("POST", "/refresh", bearer());
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"error":"no refresh token in keyring"})");

    for (auto& t : stallers)
        t.join();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].label);
        EXPECT_EQ(seen[i], Stall::GaveUp) << "the server kept a reader thread waiting";
        // The request's time ran out, and the server said so while it still could.
        EXPECT_TRUE(answers[i].starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answers[i];
        ::close(fds[i]);
    }
}

TEST_F(TicketServerTest, RequestsBeyondTheSizeCapsAreRefusedUnreadAndLeaveNoMemoryBehind) {
    // Each offers 100 MiB; the server reads a few KiB of it and says why it stopped.
    constexpr std::size_t kOffered = std::size_t{100} << 20;
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
    struct Case {
        const char* label;
        std::string head;
        std::string piece; // repeated after the head
        const char* status_line;
    };
    // Only the chunked request carries the secret, so its 413 is about the body. The two header
    // floods have no credentials and still get 431 and not 401, because their headers never end
    // and the secret check is not reached.
    const Case cases[] = {
        {"chunked body of an authorized request",
         "POST /refresh HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + bearer() +
             "\r\nTransfer-Encoding: chunked\r\n\r\n",
         chunk, "HTTP/1.1 413 Payload Too Large\r\n"},
        {"one endless header", "POST /refresh HTTP/1.1\r\nX-Flood: ", std::string(4096, 'h'),
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"endless small headers", "POST /refresh HTTP/1.1\r\n", "X-Flood: 1\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
    };
    // Measured before the first flood and compared after the last, so anything kept from any of
    // the three adds up. The limit of half the offer is 50 MiB, less than a single flood kept
    // whole.
    const std::size_t resident_before = vxr::test::resident_bytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int fd = open_silent_connection(port_);
        ASSERT_GE(fd, 0);
        auto flooded = vxr::test::flood(fd, c.head, c.piece, kOffered);
        ::close(fd);
        EXPECT_TRUE(flooded.answer.starts_with(c.status_line)) << flooded.answer.substr(0, 200);
        // Socket buffers take some megabytes; the server took no more than its cap.
        EXPECT_LT(flooded.sent, kOffered / 4);
    }
    // Nothing of the floods stays with the process (it once kept hundreds of megabytes).
    // A server that kept even one flood would hold 100 MiB more; the pool's threads and a
    // sanitizer's bookkeeping take a few tens of MiB of their own.
    EXPECT_LT(vxr::test::resident_bytes(), resident_before + kOffered / 2);
    // Even the authorized flood logs no "request received" line, so it was turned away before the
    // refresh began.
    EXPECT_TRUE(ipc_lines().empty());
    EXPECT_TRUE(token_requests_.all().empty());
}

TEST_F(TicketServerTest, ACrowdOfSilentConnectionsDoesNotKeepTheClientWaiting) {
    // Eight times the server's cap of 8, so most of the crowd is without a place at any moment.
    constexpr std::size_t kCrowd = 64;
    const auto crowd_started = Clock::now();
    vxr::test::SilentCrowd crowd(port_, kCrowd);
    // Once the crowd has taken every place and keeps coming back.
    for (int i = 0; i < 1000 && crowd.opened() < 4 * kCrowd; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above ends at 4 x 64 = 256 opened connections or after about 10 s, whichever comes
    // first, and the clock for the client starts only now.
    const auto asked = Clock::now();
    auto res = call("POST", "/refresh", bearer());
    const auto answered = Clock::now();
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, R"({"error":"no refresh token in keyring"})");
    // Generous: only a client queued behind the crowd takes longer (it once took about 24 s).
    EXPECT_LT(answered - asked, std::chrono::seconds(2));
    crowd.stop();
    // Read after stop(), so the span from crowd_started covers the crowd's whole life and the
    // limit on log lines below is not set too low.
    const auto crowd_ended = Clock::now();

    // The refusals are counted in the log once the burst is over (or every few seconds while
    // it lasts), never line by line.
    const std::string refused = "[LAUNCHER-IPC] Ticket server refused ";
    const std::string beyond =
        " connection(s) beyond the limit of " + std::to_string(kServerConnections);
    for (int i = 0; i < 1000 && !logged_prefix(refused); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t lines = 0, counted = 0;
    for (const auto& line : ipc_lines()) {
        if (!line.starts_with(refused))
            continue;
        ++lines;
        ASSERT_TRUE(line.ends_with(beyond)) << line;
        // With the prefix cut off, a line reads like "12 connection(s) beyond the limit of 8";
        // stoul takes the 12 and stops at the space.
        counted += std::stoul(line.substr(refused.size()));
    }
    EXPECT_GE(lines, 1u);
    // The division drops the remainder: a crowd that lasted 12 s allows 12 / 5 = 2 periodic lines
    // and one closing line, 3 in all.
    EXPECT_LE(lines, 1 + static_cast<std::size_t>((crowd_ended - crowd_started) /
                                                  std::chrono::seconds(5)));
    EXPECT_GT(counted, 0u);
    // The sum cannot exceed the connections that were opened; a higher count would mean that some
    // refusals were logged twice.
    EXPECT_LE(counted, crowd.opened());
}

TEST_F(TicketServerTest, IdleConnectionsHoldNoMoreDescriptorsThanTheCap) {
    // Another process holds them, so the descriptors counted here are the server's own.
    constexpr int kIdle = 1500;
    // Taken before the pipes exist, because the parent's two remaining pipe ends are allowed for
    // below. The limit is then before + 2 + 8 + 1 = before + 11, far from the 1500 connections
    // being held.
    const std::size_t before = vxr::test::open_descriptors();
    // Through `ready` the child tells that its connections are in place; closing the parent's end
    // of `done` tells it to finish.
    int ready[2], done[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        ::close(done[1]); // or it would never see the end of `done`
        // The child must end inside this call. If it came back, the child would run the rest of
        // the test a second time, with a copy of the fixture but without the server's thread,
        // which fork does not carry over.
        vxr::test::hold_idle_connections(port_, kIdle, ready[1], done[0]);
    }
    ::close(ready[1]);
    ::close(done[0]);
    pollfd p{ready[0], POLLIN, 0};
    // Waits up to 60 s. The result is only stored here, so that a failure still lets the child go
    // and collects it before the assertion ends the test.
    const bool held = ::poll(&p, 1, 60000) == 1;
    // Counted while the child still holds its connections and before the client's own call opens
    // another socket in this process.
    const std::size_t during = vxr::test::open_descriptors();

    // The client still gets in among them.
    auto res = call("POST", "/refresh", bearer());
    ::close(done[1]);
    int status = 0;
    ::waitpid(holder, &status, 0);
    ::close(ready[0]);
    ASSERT_TRUE(held) << "the other process never held its connections";

    // Two pipe ends, the server's places, and a new connection being let in or refused.
    EXPECT_LE(during, before + 2 + kServerConnections + 1);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 500);
}

} // namespace
} // namespace vxr::account::test
