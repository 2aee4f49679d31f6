// Browser sign-in end to end: a fake "xdg-open" first on PATH plays the browser, requesting
// the loopback callback with curl the way the identity provider's redirect would.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "account/browser_sign_in.hpp"
#include "account/pkce.hpp"
#include "integration/account_support.hpp"
#include "keyring/keyring_support.hpp"
#include "support/hostile_peer.hpp"
#include "support/read_file.hpp"

namespace vxr::account::test {
namespace {

namespace fs = std::filesystem;

// Writes the address it was given to url.txt, then (unless the template is empty) requests
// the template with {redirect}, {origin} and {state} filled in, keeping the page and its
// headers, and finally leaves done.txt. With VXR_FAKE_HOLD set, it first waits (up to 20 s)
// for the test to leave the file "go".
constexpr const char* kFakeOpener = R"(#!/bin/sh
dir="$VXR_FAKE_BROWSER_DIR"
printf '%s' "$1" > "$dir/url.tmp" && mv "$dir/url.tmp" "$dir/url.txt"
if [ -n "$VXR_FAKE_HOLD" ]; then
  i=0
  while [ ! -e "$dir/go" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
fi
if [ -n "$VXR_FAKE_CALLBACK" ]; then
  redirect=$(printf '%s' "$1" | sed -n 's/.*[?&]redirect_uri=\([^&]*\).*/\1/p' | sed 's/%3A/:/g; s/%2F/\//g')
  state=$(printf '%s' "$1" | sed -n 's/.*[?&]state=\([^&]*\).*/\1/p')
  origin=${redirect%/callback}
  target=$(printf '%s' "$VXR_FAKE_CALLBACK" | sed "s#{redirect}#$redirect#g; s#{origin}#$origin#g; s#{state}#$state#g")
  curl --noproxy '*' -s -D "$dir/headers.txt" -o "$dir/page.html" "$target"
fi
touch "$dir/done.txt"
)";

class BrowserSignInTest : public AccountTest {
  protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/vxr-fake-browser-XXXXXX";
        dir_ = ::mkdtemp(pattern);
        std::ofstream(dir_ / "xdg-open") << kFakeOpener;
        fs::permissions(dir_ / "xdg-open", fs::perms::owner_all);
        saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
        ::setenv("PATH", (dir_.string() + ":" + saved_path_).c_str(), 1);
        ::setenv("VXR_FAKE_BROWSER_DIR", dir_.c_str(), 1);
    }
    static void TearDownTestSuite() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        AccountTest::SetUp();
        for (const char* f : {"url.txt", "headers.txt", "page.html", "done.txt", "go"})
            fs::remove(dir_ / f);
        ::unsetenv("VXR_FAKE_HOLD");
        store_ = unique_store_name("browser");
    }
    void TearDown() override {
        if (find_in(KEY_SPEC_SESSION_KEYRING, store_) >= 0)
            clear_refresh_token(store_);
        AccountTest::TearDown();
    }

    // Runs one attempt with the given callback template (environment set before any server
    // thread starts); returns the single event.
    account::WorkerEvent run(const Endpoints& endpoints, const std::string& callback,
                             BrowserWait wait = {std::chrono::seconds(20),
                                                 std::chrono::milliseconds(200)}) {
        auto channel = account::make_channel();
        browser_sign_in(channel.tx, endpoints, store_, wait);
        // The opener finishes on its own; wait for its marker so the files are complete.
        for (int i = 0; i < 500 && !fs::exists(dir_ / "done.txt"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        auto events = drain(channel.rx);
        EXPECT_EQ(events.size(), 1u);
        (void)callback;
        return events.empty() ? account::WorkerEvent(account::ErrorEvent{"<no event>"}) : events[0];
    }

    // The loopback port the sign-in sent the browser to, once the fake browser has written
    // the address it was opened at (within 20 s); none if it never was.
    static std::optional<int> callback_port() {
        static const std::regex port_in(
            R"(redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A([0-9]+)%2Fcallback)");
        std::smatch m;
        std::string url;
        for (int i = 0; i < 2000; ++i) {
            url = vxr::test::read_file(dir_ / "url.txt");
            if (std::regex_search(url, m, port_in))
                return std::stoi(m[1].str());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::nullopt;
    }

    static std::string error_of(const account::WorkerEvent& e) {
        auto* err = std::get_if<account::ErrorEvent>(&e);
        return err ? err->message : "<not an error>";
    }

    static inline fs::path dir_;
    static inline std::string saved_path_;
    TokenStoreName store_;
};

// Runs `f` when the scope ends, however the test leaves it.
struct AtScopeEnd {
    std::function<void()> f;
    ~AtScopeEnd() { f(); }
};

// A fake identity provider token endpoint and back end that record what they got.
struct Fakes {
    FakeServer backend, idp;
    Recorded token_requests, name_requests;
    int token_status = 200;
    std::string token_body;

    explicit Fakes(std::string body) : token_body(std::move(body)) {
        idp.http.Post("/application/o/token/",
                      [this](const httplib::Request& req, httplib::Response& res) {
                          token_requests.add(req);
                          if (token_body.empty()) {
                              answer_cut_off(res, token_status, R"({"access_token":"at-)");
                              return;
                          }
                          res.status = token_status;
                          res.set_content(token_body, "application/json");
                      });
        backend.http.Get("/api/auth/me/characters",
                         [this](const httplib::Request& req, httplib::Response& res) {
                             name_requests.add(req);
                             res.set_content(R"({"display_name":"Rook"})", "application/json");
                         });
        backend.start();
        idp.start();
    }
    Endpoints endpoints() const { return endpoints_for(backend, idp); }
};

TEST_F(BrowserSignInTest, ACallbackWithStateAndCodeExchangesTheCodeAndSignsIn) {
    const std::string access = secret("at-browser-3301");
    const std::string refresh = secret("rt-browser-3301");
    secret("a/b c");
    struct Case {
        const char* label;
        std::string callback;
        std::string code_sent; // form-encoded in the token request
    };
    const Case cases[] = {
        {"code first", "{redirect}?code=a%2Fb+c&state={state}", "a%2Fb+c"},
        {"state first, repeats", "{redirect}?code=old&state=zzz&state={state}&code=k2", "k2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fakes fakes(R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
                    R"(","id_token":"x.y"})");
        ::setenv("VXR_FAKE_CALLBACK", c.callback.c_str(), 1);
        auto event = run(fakes.endpoints(), c.callback);
        auto* auth = std::get_if<account::Authenticated>(&event);
        ASSERT_NE(auth, nullptr) << error_of(event);
        EXPECT_EQ(auth->display_name, "Rook");
        EXPECT_EQ(auth->access_token, access);
        EXPECT_EQ(auth->refresh_token, refresh);

        // The address handed to the browser.
        std::string url = vxr::test::read_file(dir_ / "url.txt");
        std::smatch m;
        std::regex shape(
            "^" +
            std::regex_replace(fakes.idp.url("/application/o/authorize/"), std::regex(R"([.?*+])"),
                               R"(\$&)") +
            R"(\?response_type=code&client_id=vxr-launcher&redirect_uri=http%3A%2F%2F127\.0\.0\.1%3A([0-9]+)%2Fcallback)"
            R"(&scope=openid\+profile\+email\+offline_access&code_challenge=([A-Za-z0-9_-]{43}))"
            R"(&code_challenge_method=S256&state=([a-z]{24})$)");
        ASSERT_TRUE(std::regex_match(url, m, shape)) << url;
        std::string port = m[1], challenge = m[2];

        // The code exchange: five pairs in order, with the verifier behind the challenge.
        auto reqs = fakes.token_requests.all();
        ASSERT_EQ(reqs.size(), 1u);
        std::smatch b;
        std::regex body_shape("^grant_type=authorization_code&client_id=vxr-launcher&code=([^&]*)"
                              "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A" +
                              port + "%2Fcallback&code_verifier=([A-Za-z0-9._%7E-]+)$");
        ASSERT_TRUE(std::regex_match(reqs[0].body, b, body_shape)) << reqs[0].body;
        EXPECT_EQ(b[1].str(), c.code_sent);
        // The verifier travels form-encoded too (a tilde becomes %7E).
        std::string verifier = form_decode(b[2].str());
        EXPECT_EQ(verifier.size(), 64u);
        EXPECT_EQ(code_challenge_s256(verifier), challenge);
        EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");

        // The browser's page, and the display-name lookup with the new access token.
        EXPECT_EQ(vxr::test::read_file(dir_ / "page.html"), kClosePage);
        EXPECT_NE(vxr::test::read_file(dir_ / "headers.txt")
                      .find("Content-Type: text/html; charset=utf-8"),
                  std::string::npos);
        auto names = fakes.name_requests.all();
        ASSERT_EQ(names.size(), 1u);
        EXPECT_EQ(names[0].get_header_value("Authorization"), "Bearer " + access);

        EXPECT_EQ(load_refresh_token(store_), refresh);
        EXPECT_TRUE(logged("[KEYRING] save OK (token len=" + std::to_string(refresh.size()) + ")"));
        for (const char* f : {"url.txt", "headers.txt", "page.html", "done.txt"})
            fs::remove(dir_ / f);
    }
}

TEST_F(BrowserSignInTest, FailuresSendTheirTextAndTheBrowserStillGetsThePage) {
    struct Case {
        const char* label;
        std::string callback;
        int token_status;
        std::string token_body; // empty: the body breaks off
        std::string error;      // exact, or prefix when ends with ": "
        bool exchanged;         // the token endpoint was asked
    };
    const Case cases[] = {
        {"wrong state", "{redirect}?code=c1&state=qqqqqqqqqqqqqqqqqqqqqqqq", 200, "{}",
         "OAuth state mismatch (possible CSRF)", false},
        {"state in other case", "{redirect}?code=c1&state=%41{state}", 200, "{}",
         "OAuth state mismatch (possible CSRF)", false},
        {"provider error", "{redirect}?state={state}&error=access_denied", 200, "{}",
         "No code returned from Authentik", false},
        {"other path first", "{origin}/favicon.ico", 200, "{}",
         "OAuth state mismatch (possible CSRF)", false},
        {"token endpoint 400", "{redirect}?code=c2&state={state}", 400,
         R"({"error":"invalid_grant"})", "Token exchange failed: HTTP 400 Bad Request", true},
        {"token answer not tokens", "{redirect}?code=c3&state={state}", 200, "<html>hi</html>",
         "Bad token response: ", true},
        // A body that breaks off after the status line: the status still decides.
        {"token endpoint 400, body cut off", "{redirect}?code=c5&state={state}", 400, "",
         "Token exchange failed: HTTP 400 Bad Request", true},
        {"token answer cut off", "{redirect}?code=c6&state={state}", 200, "",
         "Bad token response: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Fakes fakes(c.token_body);
        fakes.token_status = c.token_status;
        ::setenv("VXR_FAKE_CALLBACK", c.callback.c_str(), 1);
        auto event = run(fakes.endpoints(), c.callback);
        std::string error = error_of(event);
        if (c.error.ends_with(": "))
            EXPECT_TRUE(error.starts_with(c.error)) << error;
        else
            EXPECT_EQ(error, c.error);
        EXPECT_EQ(fakes.token_requests.all().size(), c.exchanged ? 1u : 0u);
        EXPECT_EQ(vxr::test::read_file(dir_ / "page.html"), kClosePage);
        EXPECT_TRUE(fakes.name_requests.all().empty());
        for (const char* f : {"url.txt", "headers.txt", "page.html", "done.txt"})
            fs::remove(dir_ / f);
    }
    // A failed attempt leaves the store alone.
    EXPECT_FALSE(logged_prefix("[KEYRING]")) << log_text();
}

TEST_F(BrowserSignInTest, AnUnreachableTokenEndpointIsATokenExchangeFailure) {
    ::setenv("VXR_FAKE_CALLBACK", "{redirect}?code=c4&state={state}", 1);
    Endpoints e = unreachable_endpoints();
    auto event = run(e, "");
    EXPECT_TRUE(error_of(event).starts_with("Token exchange failed: ")) << error_of(event);
    EXPECT_FALSE(error_of(event).starts_with("Token exchange failed: HTTP")) << error_of(event);
}

TEST_F(BrowserSignInTest, NoCallbackBeforeTheDeadlineTimesOut) {
    ::setenv("VXR_FAKE_CALLBACK", "", 1);
    Fakes fakes("{}");
    auto event = run(fakes.endpoints(), "",
                     {std::chrono::milliseconds(600), std::chrono::milliseconds(150)});
    EXPECT_EQ(error_of(event), "Browser sign-in timed out");
    EXPECT_TRUE(fs::exists(dir_ / "url.txt")) << "the browser was opened";
    EXPECT_TRUE(fakes.token_requests.all().empty());
}

TEST_F(BrowserSignInTest, DribblingConnectionsHoldBackNeitherTheCallbackNorTheEnd) {
    using vxr::test::Stall;
    const std::string access = secret("at-browser-3306");
    Fakes fakes(R"({"access_token":")" + access + R"("})");
    ::setenv("VXR_FAKE_CALLBACK", "{redirect}?code=c6&state={state}", 1);
    ::setenv("VXR_FAKE_HOLD", "1", 1);
    auto channel = account::make_channel();
    // Every request must have arrived 1 s after its connection opened.
    std::thread worker([&] {
        browser_sign_in(
            channel.tx, fakes.endpoints(), store_,
            {std::chrono::seconds(20), std::chrono::milliseconds(200), std::chrono::seconds(1)});
    });
    // Lets the browser come back and waits for the sign-in's end, however the test ends.
    auto finish = [&] {
        std::ofstream(dir_ / "go") << "go";
        if (worker.joinable())
            worker.join();
    };
    AtScopeEnd finally{finish};
    const std::optional<int> opened_at = callback_port();
    ASSERT_TRUE(opened_at) << "the browser was never opened";
    const int port = *opened_at;

    // A wrong callback sent a byte every 250 ms (about 16 s in all), which would end the
    // sign-in with a state mismatch if it ever counted.
    const std::string dribbled =
        "GET /callback?code=evil&state=wrong HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const auto gap = std::chrono::milliseconds(250);
    // The first is cut off by the request deadline while the listener waits for the browser...
    std::string answer;
    int early = vxr::test::open_silent_connection(port);
    ASSERT_GE(early, 0);
    Stall first = vxr::test::stall(early, dribbled, gap, true, &answer);
    ::close(early);
    // ... the second is still dribbling when the browser comes back, and the sign-in ends
    // without waiting for it.
    int late = vxr::test::open_silent_connection(port);
    ASSERT_GE(late, 0);
    Stall second = Stall::KeptWaiting;
    std::thread dribbler([&] { second = vxr::test::stall(late, dribbled, gap, true); });
    finish();
    dribbler.join();
    ::close(late);

    EXPECT_EQ(first, Stall::GaveUp);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << answer;
    EXPECT_EQ(second, Stall::GaveUp) << "the sign-in waited for the dribbling connection";
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    auto* auth = std::get_if<account::Authenticated>(&events[0]);
    ASSERT_NE(auth, nullptr) << error_of(events[0]);
    EXPECT_EQ(auth->access_token, access);
    auto reqs = fakes.token_requests.all();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].body.find("&code=c6&"), std::string::npos) << reqs[0].body;
    for (int i = 0; i < 500 && !fs::exists(dir_ / "done.txt"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(vxr::test::read_file(dir_ / "page.html"), kClosePage);
}

// The listening socket of this process bound to 127.0.0.1:`port`, or -1.
int listening_socket_on(int port) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int listening = 0;
        socklen_t flag_len = sizeof listening;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
            addr.sin_family == AF_INET && ntohs(addr.sin_port) == port &&
            ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_len) == 0 && listening)
            return fd;
    }
    return -1;
}

TEST_F(BrowserSignInTest, AListenerErrorWhileWaitingIsReportedInItsOwnWords) {
    Fakes fakes("{}");
    ::setenv("VXR_FAKE_CALLBACK", "", 1);
    auto channel = account::make_channel();
    std::thread worker([&] {
        browser_sign_in(channel.tx, fakes.endpoints(), store_,
                        {std::chrono::seconds(20), std::chrono::milliseconds(200)});
    });
    // Shutting the listening socket down makes its next accept fail with EINVAL, as a listener
    // that breaks while the browser is away.
    const std::optional<int> opened_at = callback_port();
    const int fd = opened_at ? listening_socket_on(*opened_at) : -1;
    if (fd >= 0)
        ::shutdown(fd, SHUT_RD);
    worker.join();
    ASSERT_TRUE(opened_at) << "the browser was never opened";
    ASSERT_GE(fd, 0) << "no listening socket on the callback's port";
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(error_of(events[0]), std::strerror(EINVAL));
    EXPECT_TRUE(fakes.token_requests.all().empty());
}

TEST_F(BrowserSignInTest, AMissingOpenerIsReported) {
    std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent-vxr-dir", 1);
    auto channel = account::make_channel();
    browser_sign_in(channel.tx, unreachable_endpoints(), store_,
                    {std::chrono::milliseconds(500), std::chrono::milliseconds(100)});
    ::setenv("PATH", path.c_str(), 1);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(error_of(events[0]).starts_with("Could not open browser: ")) << error_of(events[0]);
}

} // namespace
} // namespace vxr::account::test
