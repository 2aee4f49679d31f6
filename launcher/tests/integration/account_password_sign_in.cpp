// E-mail and password sign-in for the cases that do not reach the key store (those run in
// the key-store test program).

#include <string>

#include <gtest/gtest.h>

#include "account/password_sign_in.hpp"
#include "integration/account_support.hpp"

namespace vxr::account::test {
namespace {

// Adds nothing to AccountTest; what matters is the inherited TearDown, which fails a test if a
// value it passed to secret() turns up in captured standard error.
class PasswordSignInTest : public AccountTest {};

// The user sees one fixed text whatever the status, while the log keeps the detail. The comparison
// in logged() is on whole lines, so the 429 row, whose body is empty, expects a line that ends in
// "429 Too Many Requests: " with its trailing space.
TEST_F(PasswordSignInTest, EveryRefusalShowsTheSameTextAndLogsStatusAndBody) {
    struct Case {
        int status;
        const char* status_line;
        const char* body;
    };
    const Case cases[] = {
        {401, "401 Unauthorized", R"({"detail":"Invalid email or password"})"},
        {500, "500 Internal Server Error", "<html>boom</html>"},
        {429, "429 Too Many Requests", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // Declared inside the loop so that each row registers its handler on a fresh server, and
        // the handler's reference to c is used only during that row.
        FakeServer backend, idp;
        backend.http.Post("/api/auth/launcher-login",
                          [&](const httplib::Request&, httplib::Response& res) {
                              res.status = c.status;
                              res.set_content(c.body, "application/json");
                          });
        backend.start();
        idp.start();
        auto channel = account::make_channel();
        // secret() returns the value it registers, so the same string is sent and later searched
        // for in the log; the first row uses "pw-refused-401".
        password_sign_in(channel.tx, endpoints_for(backend, idp), "ann@example.com",
                         secret("pw-refused-" + std::to_string(c.status)));
        // drain() stops as soon as try_recv() yields nothing and does not wait, so the event has
        // to be in the channel by the time password_sign_in() returns.
        auto events = drain(channel.rx);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(std::holds_alternative<account::ErrorEvent>(events[0]));
        EXPECT_EQ(std::get<account::ErrorEvent>(events[0]).message,
                  "Invalid credentials, or use Discord button below");
        EXPECT_TRUE(logged("[AUTH] /auth/launcher-login HTTP " + std::string(c.status_line) + ": " +
                           c.body))
            << log_text();
    }
    // The capture spans the whole test, so this one check covers all three rows.
    EXPECT_FALSE(logged_prefix("[KEYRING]"));
}

// After the status line, a body that breaks off or passes its cap is an empty body for a
// refusal (still logged with its status) and an undecodable one for a 2xx answer.
TEST_F(PasswordSignInTest, ABodyThatCannotBeReadAfterTheStatusLineIsNotANetworkError) {
    struct Case {
        const char* label;
        int status;
        bool over_cap;
        const char* error; // exact, or prefix when it ends with ": "
        const char* log;   // the one log line, or empty for none
    };
    // Both ways of losing the body are tried on a refusal and on a 200. The status alone decides
    // which text is expected, not the way the body was lost.
    const Case cases[] = {
        {"401 cut off", 401, false, "Invalid credentials, or use Discord button below",
         "[AUTH] /auth/launcher-login HTTP 401 Unauthorized: "},
        {"500 over the cap", 500, true, "Invalid credentials, or use Discord button below",
         "[AUTH] /auth/launcher-login HTTP 500 Internal Server Error: "},
        {"200 cut off", 200, false, "Bad token response: ", ""},
        {"200 over the cap", 200, true, "Bad token response: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer backend, idp;
        // In the cut-off rows the partial JSON is 18 bytes and the head declares 118, so the
        // connection closes 100 bytes short. The over-the-cap rows ignore the partial text and
        // declare one byte more than kMaxWholeBodyBytes.
        backend.http.Post("/api/auth/launcher-login",
                          unreadable_answer(c.status, c.over_cap, R"({"detail":"Invalid)"));
        backend.start();
        idp.start();
        // Earlier rows leave their lines in the same capture, so each row remembers where its own
        // begin: 0, 1, 2 and 2, since the 200 rows add none.
        std::size_t before = log_lines().size();
        auto channel = account::make_channel();
        password_sign_in(channel.tx, endpoints_for(backend, idp), "ann@example.com",
                         secret("pw-cut-" + std::to_string(c.status)));
        auto events = drain(channel.rx);
        ASSERT_EQ(events.size(), 1u);
        auto* error = std::get_if<account::ErrorEvent>(&events[0]);
        ASSERT_NE(error, nullptr);
        // A prefix row also needs something after the prefix: "Bad token response: " is 20
        // characters, so a message of exactly 20 fails for giving no reason.
        if (std::string_view(c.error).ends_with(": ")) {
            EXPECT_TRUE(error->message.starts_with(c.error)) << error->message;
            EXPECT_GT(error->message.size(), std::string_view(c.error).size()) << "says why";
        } else {
            EXPECT_EQ(error->message, c.error);
        }
        auto lines = log_lines();
        std::vector<std::string> mine(lines.begin() + static_cast<long>(before), lines.end());
        // An exact match on a line ending in ": " also proves that the piece of body which did
        // arrive was not logged.
        if (*c.log == '\0')
            EXPECT_TRUE(mine.empty()) << log_text();
        else
            EXPECT_EQ(mine, std::vector<std::string>{c.log});
    }
}

TEST_F(PasswordSignInTest, ARefusalThatEchoesThePasswordIsLoggedWithoutIt) {
    FakeServer backend, idp;
    // The quote and the backslash make the JSON spelling differ from the typed one, so replacing
    // only the raw password would leave the escaped copy in the log.
    const std::string password = secret("p\u00e4\"ss\\word-88");
    // Echoed once inside JSON (escaped) and once as sent.
    const std::string echoed_json = "p\u00e4\\\"ss\\\\word-88";
    backend.http.Post(
        "/api/auth/launcher-login", [&](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            // The text after the closing brace makes the whole body invalid JSON, so the expected
            // redaction cannot depend on the body being parsed.
            res.set_content(R"({"detail":"bad password )" + echoed_json + R"("} raw=)" + password,
                            "application/json");
        });
    backend.start();
    idp.start();
    auto channel = account::make_channel();
    password_sign_in(channel.tx, endpoints_for(backend, idp), "ann@example.com", password);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<account::ErrorEvent>(events[0]));
    EXPECT_TRUE(logged(
        R"([AUTH] /auth/launcher-login HTTP 401 Unauthorized: {"detail":"bad password [redacted]"} raw=[redacted])"))
        << log_text();
    // TearDown searches only for the registered raw password and would miss the escaped spelling,
    // which therefore needs its own check.
    EXPECT_EQ(log_text().find(echoed_json), std::string::npos) << log_text();
}

TEST_F(PasswordSignInTest, SendsTheCredentialsAsTypedAndSignsInWithoutARefreshToken) {
    FakeServer backend, idp;
    Recorded seen;
    backend.http.Post("/api/auth/launcher-login", [&](const httplib::Request& req,
                                                      httplib::Response& res) {
        seen.add(req);
        // With no refresh_token member in the answer, the event must carry std::nullopt for it,
        // not an empty string.
        res.set_content(R"({"access_token":"at-pw-7001","expires_in":300})", "application/json");
    });
    backend.http.Get("/api/auth/me/characters",
                     [&](const httplib::Request&, httplib::Response& res) {
                         res.set_content(R"({"display_name":"Rook"})", "application/json");
                     });
    backend.start();
    idp.start();
    // This token comes from the fake server and is not an argument of the call, so it has to be
    // registered separately to be searched for in the log.
    secret("at-pw-7001");
    std::string password = secret("pässword \"quoted\" 7001");
    auto channel = account::make_channel();
    // The outer spaces and capitals are deliberate: the body compared below shows that the address
    // is neither trimmed nor lower-cased.
    password_sign_in(channel.tx, endpoints_for(backend, idp), "  Ann@Example.com  ", password);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    auto* auth = std::get_if<account::Authenticated>(&events[0]);
    ASSERT_NE(auth, nullptr);
    EXPECT_EQ(auth->display_name, "Rook");
    EXPECT_EQ(auth->access_token, "at-pw-7001");
    EXPECT_EQ(auth->refresh_token, std::nullopt);
    auto reqs = seen.all();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body,
              R"({"email":"  Ann@Example.com  ","password":"pässword \"quoted\" 7001"})");
    EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json");
    // Nothing was saved, and the store was not even consulted.
    EXPECT_TRUE(log_lines().empty()) << log_text();
}

// Both attempts share one channel, so the events come in call order: first the 200 answer with an
// HTML page, then the refused connection.
TEST_F(PasswordSignInTest, UnusableAnswersAndNoAnswerGiveTheirTexts) {
    FakeServer backend, idp;
    backend.http.Post("/api/auth/launcher-login",
                      [&](const httplib::Request&, httplib::Response& res) {
                          res.set_content("<html><body>Welcome</body></html>", "text/html");
                      });
    backend.start();
    idp.start();
    auto channel = account::make_channel();
    password_sign_in(channel.tx, endpoints_for(backend, idp), "ann@example.com",
                     secret("pw-html-1"));
    password_sign_in(channel.tx, unreachable_endpoints(), "ann@example.com", secret("pw-html-2"));
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 2u);
    ASSERT_TRUE(std::holds_alternative<account::ErrorEvent>(events[0]));
    ASSERT_TRUE(std::holds_alternative<account::ErrorEvent>(events[1]));
    EXPECT_TRUE(
        std::get<account::ErrorEvent>(events[0]).message.starts_with("Bad token response: "))
        << std::get<account::ErrorEvent>(events[0]).message;
    EXPECT_TRUE(std::get<account::ErrorEvent>(events[1]).message.starts_with("Network error: "))
        << std::get<account::ErrorEvent>(events[1]).message;
    // Unlike a refusal, neither of these outcomes writes a log line.
    EXPECT_TRUE(log_lines().empty()) << log_text();
}

} // namespace
} // namespace vxr::account::test
