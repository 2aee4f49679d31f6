// The game-ticket request and the PLAY worker.

#include <string>

#include <gtest/gtest.h>

#include "account/game_ticket.hpp"
#include "integration/account_support.hpp"
#include "platform/utf8.hpp"

namespace vxr::account::test {
namespace {

// Returns an owned string, which long_page() relies on when it hands back a cut of its local text.
std::string first_characters(std::string_view text, std::size_t count) {
    return std::string(platform::first_characters(text, count));
}

TEST(FirstCharacters, CountsCharactersNotBytes) {
    EXPECT_EQ(first_characters("abc", 5), "abc");
    EXPECT_EQ(first_characters("abc", 2), "ab");
    // The characters take 2, 3, 4 and 1 bytes, so a limit of 3 keeps 9 of the 10 bytes. Counting
    // bytes would cut inside "漢".
    EXPECT_EQ(first_characters("é漢😀x", 3), "é漢😀");
    EXPECT_EQ(first_characters("é漢😀x", 0), "");
    EXPECT_EQ(first_characters("", 3), "");
}

class GameTicketTest : public AccountTest {};

// A 2000-character error page with two- and three-byte characters in its first 180.
std::string long_page() {
    // The loop's limit is in bytes, but the cut is in characters. Three characters take 6 bytes,
    // so 6000 bytes hold the 12 of the opening tags plus 998 * 3 = 2994 more, 3006 in all and
    // enough for a cut at 2000.
    std::string page = "<html><body>";
    for (int i = 0; page.size() < 6000; ++i)
        page += (i % 3 == 0) ? "é" : (i % 3 == 1) ? "漢" : "x";
    // Trim to exactly 2000 characters.
    return first_characters(page, 2000);
}

// A "detail" string is shown by itself, while another body is shown as it came, up to 180
// characters. The log keeps the whole body in either case.
TEST_F(GameTicketTest, NonSuccessAnswersBecomeTheirTextsAndAreLoggedInFull) {
    struct Case {
        const char* label;
        int status;
        const char* status_line;
        std::string body;
        std::string expected;
    };
    const std::string page = long_page();
    // The detail is a list here, not a string, so the message falls back to the raw body.
    const std::string list_body = R"({"detail":[{"loc":["body"],"msg":"field required"}]})";
    const Case cases[] = {
        {"detail string", 403, "403 Forbidden", R"({"detail":"Account suspended"})",
         "HTTP 403 Forbidden: Account suspended"},
        {"html page", 502, "502 Bad Gateway", page,
         "HTTP 502 Bad Gateway: " + first_characters(page, 180)},
        {"empty", 500, "500 Internal Server Error", "", "HTTP 500 Internal Server Error"},
        {"detail list", 400, "400 Bad Request", list_body, "HTTP 400 Bad Request: " + list_body},
        {"expired token", 401, "401 Unauthorized", R"({"detail":"Token expired"})",
         "HTTP 401 Unauthorized: Token expired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer backend, idp;
        backend.http.Post("/api/auth/game-token",
                          [&](const httplib::Request&, httplib::Response& res) {
                              res.status = c.status;
                              // Even the JSON bodies are sent as HTML, so finding the detail must
                              // not depend on the content type.
                              res.set_content(c.body, "text/html; charset=utf-8");
                          });
        backend.start();
        idp.start();
        auto channel = account::make_channel();
        // Called directly and not on a thread of its own, so it has finished sending by the time
        // the channel is drained.
        game_ticket_worker(channel.tx, endpoints_for(backend, idp),
                           secret("at-play-" + std::to_string(c.status)));
        auto events = drain(channel.rx);
        ASSERT_EQ(events.size(), 1u);
        // get_if gives null when the event is of another type, so the check below must come before
        // the message is read.
        auto* error = std::get_if<account::ErrorEvent>(&events[0]);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->message, "Game ticket failed: " + c.expected);
        // For the empty body the log line still ends in ": ", although the message drops it. The
        // failure output is cut to 400 bytes because the page is long.
        EXPECT_TRUE(
            logged("[AUTH] /auth/game-token HTTP " + std::string(c.status_line) + ": " + c.body))
            << log_text().substr(0, 400);
    }
    // The shortened page is 180 characters but more bytes than that.
    std::string shown = first_characters(page, 180);
    // The cut keeps 12 ASCII characters and 168 mixed ones, 56 rounds of 6 bytes, which makes 348
    // bytes. Were the page plain ASCII, a limit counted in bytes would pass unnoticed.
    EXPECT_GT(shown.size(), 180u);
    EXPECT_EQ(first_characters(shown, 1000), shown);
}

// After the status line, a body that breaks off or passes its cap is an empty body for a
// refusal and an undecodable one for a 2xx answer.
TEST_F(GameTicketTest, ABodyThatCannotBeReadAfterTheStatusLineIsNotANetworkError) {
    struct Case {
        const char* label;
        int status;
        bool over_cap;
        // These texts lack "Game ticket failed: ", which the worker puts in front, because the
        // request is called directly here.
        const char* error; // exact, or prefix when it ends with ": "
        const char* log;   // the one log line, or empty for none
    };
    const Case cases[] = {
        {"502 cut off", 502, false, "HTTP 502 Bad Gateway",
         "[AUTH] /auth/game-token HTTP 502 Bad Gateway: "},
        {"403 over the cap", 403, true, "HTTP 403 Forbidden",
         "[AUTH] /auth/game-token HTTP 403 Forbidden: "},
        {"200 cut off", 200, false, "Bad ticket response: ", ""},
        {"200 over the cap", 200, true, "Bad ticket response: ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer backend, idp;
        // The body breaks off inside the detail, so "Account susp" must not turn up in the error
        // or the log.
        backend.http.Post("/api/auth/game-token",
                          unreadable_answer(c.status, c.over_cap, R"({"detail":"Account susp)"));
        backend.start();
        idp.start();
        std::size_t before = log_lines().size();
        auto ticket = request_game_ticket(endpoints_for(backend, idp),
                                          secret("at-cut-" + std::to_string(c.status)));
        ASSERT_FALSE(ticket.has_value());
        if (std::string_view(c.error).ends_with(": ")) {
            EXPECT_TRUE(ticket.error().starts_with(c.error)) << ticket.error();
            // The prefix alone is not enough: a reason has to follow it, though its wording is
            // left open.
            EXPECT_GT(ticket.error().size(), std::string_view(c.error).size()) << "says why";
        } else {
            EXPECT_EQ(ticket.error(), c.error);
        }
        auto lines = log_lines();
        std::vector<std::string> mine(lines.begin() + static_cast<long>(before), lines.end());
        if (*c.log == '\0')
            EXPECT_TRUE(mine.empty()) << log_text();
        else
            EXPECT_EQ(mine, std::vector<std::string>{c.log});
    }
}

// The token comes back inside the detail, which reaches both the window's message and the log, so
// both are checked.
TEST_F(GameTicketTest, AnErrorThatEchoesTheTokenShowsAndLogsItRedacted) {
    FakeServer backend, idp;
    const std::string access = secret("at-echoed-5120");
    backend.http.Post("/api/auth/game-token", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        // The raw string is split to put the token in the middle; the expected texts keep the
        // words around it and lose just the token.
        res.set_content(R"({"detail":"token )" + access + R"( expired"})", "application/json");
    });
    backend.start();
    idp.start();
    auto channel = account::make_channel();
    game_ticket_worker(channel.tx, endpoints_for(backend, idp), access);
    auto events = drain(channel.rx);
    ASSERT_EQ(events.size(), 1u);
    auto* error = std::get_if<account::ErrorEvent>(&events[0]);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message,
              "Game ticket failed: HTTP 401 Unauthorized: token [redacted] expired");
    EXPECT_TRUE(logged(
        R"([AUTH] /auth/game-token HTTP 401 Unauthorized: {"detail":"token [redacted] expired"})"))
        << log_text();
}

TEST_F(GameTicketTest, SuccessSendsTheBearerPostAndReturnsTheTicket) {
    FakeServer backend, idp;
    Recorded seen;
    backend.http.Post(
        "/api/auth/game-token", [&](const httplib::Request& req, httplib::Response& res) {
            seen.add(req);
            res.set_content(R"({"ticket":"tk-abc","expires_in":60})", "application/json");
        });
    backend.start();
    idp.start();
    std::string access = secret("at-play-ok-9931");
    auto channel = account::make_channel();
    game_ticket_worker(channel.tx, endpoints_for(backend, idp), access);
    auto events = drain(channel.rx);
    // A success also yields exactly one event, the ticket, with no error beside it.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<account::GameTicket>(events[0]));
    EXPECT_EQ(std::get<account::GameTicket>(events[0]).ticket, "tk-abc");
    auto reqs = seen.all();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].get_header_value("Authorization"), "Bearer " + access);
    EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/json");
    // The POST carries an empty JSON object, not an empty body, to match its content type.
    EXPECT_EQ(reqs[0].body, "{}");
    // Looks at the whole log with no count taken first, so the test needs the log to be empty when
    // it starts.
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(GameTicketTest, UnusableAnswersAndNoAnswerAreReported) {
    FakeServer backend, idp;
    backend.http.Post("/api/auth/game-token", [&](const httplib::Request&, httplib::Response& res) {
        // Valid JSON with status 200 but no "ticket" member, so the failure comes from decoding
        // and not from the status or the connection.
        res.set_content(R"({"tickets":["a"]})", "application/json");
    });
    backend.start();
    idp.start();
    auto bad = request_game_ticket(endpoints_for(backend, idp), secret("at-bad-ticket-1"));
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("Bad ticket response: ")) << bad.error();

    // With nothing answering, the error must begin differently from an answer that came but could
    // not be used.
    auto none = request_game_ticket(unreachable_endpoints(), secret("at-bad-ticket-2"));
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().starts_with("Network error: ")) << none.error();
}

} // namespace
} // namespace vxr::account::test
