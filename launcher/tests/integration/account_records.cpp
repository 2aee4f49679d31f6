// Wire records and the refresh-token grant against a fake token endpoint.

#include <string>

#include <gtest/gtest.h>

#include "account/records.hpp"
#include "integration/account_support.hpp"

namespace vxr::account::test {
namespace {

// Calls the decoder directly, with no server or captured standard error. Members the decoder does
// not know, such as "x" in the third row, must not make it fail.
TEST(TokenResponseDecoding, OptionalMembersMayBeAbsentOrNullButTheAccessTokenIsRequired) {
    struct Case {
        const char* body;
        bool ok;
        const char* access;
        std::optional<std::string> refresh;
        std::optional<std::uint64_t> expires;
        std::optional<std::string> id;
        const char* error_part; // for failures: a piece of the description
    };
    // A member that is present with the wrong type fails the whole decode, even an optional one.
    // The -1 row guards against wrapping: forced into an unsigned 64-bit value it would become
    // 18446744073709551615.
    const Case cases[] = {
        {R"({"access_token":"a1","refresh_token":"r1","expires_in":300,"id_token":"i1"})", true,
         "a1", "r1", 300u, "i1", ""},
        {R"({"access_token":"a2"})", true, "a2", std::nullopt, std::nullopt, std::nullopt, ""},
        {R"({"access_token":"a3","refresh_token":null,"expires_in":null,"id_token":null,"x":[1]})",
         true, "a3", std::nullopt, std::nullopt, std::nullopt, ""},
        {R"({"refresh_token":"r4"})", false, "", {}, {}, {}, "access_token"},
        {R"({"access_token":null})", false, "", {}, {}, {}, "access_token"},
        {R"({"access_token":5})", false, "", {}, {}, {}, "access_token"},
        {R"({"access_token":"a","expires_in":-1})", false, "", {}, {}, {}, "expires_in"},
        {R"({"access_token":"a","refresh_token":7})", false, "", {}, {}, {}, "refresh_token"},
        {R"(["access_token"])", false, "", {}, {}, {}, "object"},
        {"<html>hello</html>", false, "", {}, {}, {}, "parse error"},
        {"", false, "", {}, {}, {}, "parse error"},
        // A broken answer must not carry a piece of a token into the error text.
        {R"({"access_token":"at-cut-SECRET)", false, "", {}, {}, {}, "missing closing quote"},
        {"{\"refresh_token\":\"rt-SECRET\n\"}", false, "", {}, {}, {}, "control character"},
        {R"({"access_token":"at-SECRET" x})", false, "", {}, {}, {}, "invalid literal"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto r = decode_token_response(c.body);
        // Has to be an ASSERT: the branches below read either the value or the error, and only the
        // one that matches c.ok exists.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        if (c.ok) {
            EXPECT_EQ(r->access_token, c.access);
            EXPECT_EQ(r->refresh_token, c.refresh);
            EXPECT_EQ(r->expires_in, c.expires);
            EXPECT_EQ(r->id_token, c.id);
        } else {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << r.error();
            // Runs for each failing row but matters for the three whose body contains SECRET: the
            // description may name the fault, not quote the input around it.
            EXPECT_EQ(r.error().find("SECRET"), std::string::npos) << r.error();
        }
    }
}

TEST(OtherRecords, TicketIsRequiredAndDisplayNameIsOptional) {
    EXPECT_EQ(decode_game_ticket_response(R"({"ticket":"t-1","x":2})")->ticket, "t-1");
    // A key that merely resembles the required one does not count.
    auto no_ticket = decode_game_ticket_response(R"({"tickets":"t"})");
    ASSERT_FALSE(no_ticket.has_value());
    EXPECT_NE(no_ticket.error().find("ticket"), std::string::npos);
    EXPECT_EQ(
        decode_characters_response(R"({"display_name":"Rook","characters":[]})")->display_name,
        "Rook");
    EXPECT_EQ(decode_characters_response(R"({"display_name":null})")->display_name, std::nullopt);
    EXPECT_EQ(decode_characters_response(R"({})")->display_name, std::nullopt);
    // A wrong type is an error even for an optional member; only null and absence read as
    // std::nullopt.
    EXPECT_FALSE(decode_characters_response(R"({"display_name":1})").has_value());
}

// Needs the fixture because real token strings pass through refresh_tokens(), and TearDown then
// checks that none of them was logged.
class RefreshTokensTest : public AccountTest {};

// TEXT is EXPECTED, or starts with it and says more when EXPECTED ends with ": ".
void expect_text(const std::string& text, std::string_view expected) {
    // The size check rejects a bare prefix: "Network error: " is 15 characters, so a text of
    // exactly 15 fails.
    if (expected.ends_with(": ")) {
        EXPECT_TRUE(text.starts_with(expected)) << text;
        EXPECT_GT(text.size(), expected.size()) << "says why: " << text;
    } else {
        EXPECT_EQ(text, expected);
    }
}

// What a refresh came to, for the tables: the tokens, a verdict against the token, or no
// verdict at all, with the text that is shown or logged for the last two.
struct RefreshSeen {
    // When this is set, rejected is false and text is empty. When it is not, rejected tells a
    // verdict against the token from a missing verdict.
    std::optional<TokenResponse> tokens;
    bool rejected = false;
    std::string text;
};

RefreshSeen seen_of(const Result<RefreshAnswer>& r) {
    // The error case comes first because *r may be read only when r holds a value. A rejection is
    // such a value, not an error, so the two stay apart here.
    if (!r)
        return {std::nullopt, false, r.error()};
    if (const auto* verdict = std::get_if<TokenRejected>(&*r))
        return {std::nullopt, true, verdict->text};
    return {std::get<TokenResponse>(*r), false, {}};
}

// Follows one successful grant from the encoded request to the decoded tokens, including a refresh
// token that differs from the one sent.
TEST_F(RefreshTokensTest, SendsTheThreePairsFormEncodedAndReadsTheAnswer) {
    FakeServer backend, idp;
    Recorded seen;
    idp.http.Post("/application/o/token/", [&](const httplib::Request& req,
                                               httplib::Response& res) {
        seen.add(req);
        res.set_content(
            R"({"access_token":"at-new-5521","refresh_token":"rt-rotated-8812","expires_in":600})",
            "application/json");
    });
    backend.start();
    idp.start();
    // Each special character here has to change in a form body: + becomes %2B, / becomes %2F, =
    // becomes %3D and the space becomes +. An unencoded + would reach the server as a space.
    std::string token = secret("rt+old/slash=eq 9931");
    secret("at-new-5521");
    secret("rt-rotated-8812");
    auto seen_refresh = seen_of(refresh_tokens(endpoints_for(backend, idp), token));
    ASSERT_TRUE(seen_refresh.tokens) << seen_refresh.text;
    EXPECT_EQ(seen_refresh.tokens->access_token, "at-new-5521");
    EXPECT_EQ(seen_refresh.tokens->refresh_token, "rt-rotated-8812");
    EXPECT_EQ(seen_refresh.tokens->expires_in, 600u);
    auto reqs = seen.all();
    ASSERT_EQ(reqs.size(), 1u);
    // The full comparison also fixes the order of the pairs and shows that nothing else is sent.
    EXPECT_EQ(
        reqs[0].body,
        "grant_type=refresh_token&client_id=vxr-launcher&refresh_token=rt%2Bold%2Fslash%3Deq+9931");
    EXPECT_EQ(reqs[0].get_header_value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(reqs[0].get_header_value("User-Agent"), "VXRLauncher/0.2.0");
    EXPECT_TRUE(log_lines().empty()) << log_text();
}

TEST_F(RefreshTokensTest, FailuresCarryTheirTextsAndSayWhetherTheTokenWasRejected) {
    struct Case {
        int status;
        const char* body;
        const char* text; // exact, or prefix when it ends with ": "
        bool rejected;
    };
    // A 400 or 401 counts against the token, while 500 and 503 say nothing about it. A 200 that
    // cannot be decoded counts as a rejection too, although its text differs.
    const Case cases[] = {
        {400, R"({"error":"invalid_grant"})", "Refresh failed: HTTP 400 Bad Request", true},
        {401, "", "Refresh failed: HTTP 401 Unauthorized", true},
        {503, "busy", "Refresh failed: HTTP 503 Service Unavailable", false},
        {500, "", "Refresh failed: HTTP 500 Internal Server Error", false},
        {200, R"({"token_type":"Bearer"})", "Bad token response: ", true},
        {200, "<html>oops</html>", "Bad token response: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeServer backend, idp;
        idp.http.Post("/application/o/token/",
                      [&](const httplib::Request&, httplib::Response& res) {
                          res.status = c.status;
                          res.set_content(c.body, "application/json");
                      });
        backend.start();
        idp.start();
        auto seen = seen_of(refresh_tokens(endpoints_for(backend, idp), secret("rt-case-4410")));
        ASSERT_FALSE(seen.tokens);
        expect_text(seen.text, c.text);
        EXPECT_EQ(seen.rejected, c.rejected);
    }
    // The failure texts are only returned: refresh_tokens() itself logs nothing, in any row.
    EXPECT_TRUE(log_lines().empty()) << log_text();
}

// Once the status line has arrived, a body that breaks off or passes its cap is an empty body
// for a refusal and an undecodable one for a 2xx answer: never "no answer".
TEST_F(RefreshTokensTest, ABodyThatCannotBeReadAfterTheStatusLineIsNotANetworkError) {
    struct Case {
        const char* label;
        int status;
        bool over_cap;    // declares a body past the cap instead of breaking one off
        const char* text; // exact, or prefix when it ends with ": "
        bool rejected;
    };
    // Losing the body leaves the verdict as the status sets it: 400 still rejects the token and
    // 503 still does not. Both 200 rows end like an undecodable answer, with the token rejected.
    const Case cases[] = {
        {"400 cut off", 400, false, "Refresh failed: HTTP 400 Bad Request", true},
        {"401 over the cap", 401, true, "Refresh failed: HTTP 401 Unauthorized", true},
        {"503 cut off", 503, false, "Refresh failed: HTTP 503 Service Unavailable", false},
        {"200 cut off", 200, false, "Bad token response: ", true},
        {"200 over the cap", 200, true, "Bad token response: ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer backend, idp;
        // The partial body is 24 bytes, so a cut-off row declares 124 and stops inside the access
        // token's value.
        idp.http.Post("/application/o/token/",
                      unreadable_answer(c.status, c.over_cap, R"({"access_token":"at-cut-)"));
        backend.start();
        idp.start();
        auto seen = seen_of(refresh_tokens(endpoints_for(backend, idp), secret("rt-cut-5093")));
        ASSERT_FALSE(seen.tokens);
        expect_text(seen.text, c.text);
        EXPECT_EQ(seen.rejected, c.rejected);
    }
    EXPECT_TRUE(log_lines().empty()) << log_text();
}

// The identity provider redirects either to its own /moved or to a third server. Each target
// records what it receives, so the test sees where the token really went as well as what the
// caller was told.
TEST_F(RefreshTokensTest, TheTokenNeverFollowsARedirectToAnotherOrigin) {
    struct Case {
        int status;
        bool same_origin;
        const char* error; // empty: the refresh succeeds where the redirect points
    };
    // 307 and 308 keep the method and the body, so following one would hand the refresh token to
    // the target. That is allowed within the same origin and refused across origins.
    const Case cases[] = {
        {307, false, "Network error: redirect to another origin refused (307 Temporary Redirect)"},
        {308, false, "Network error: redirect to another origin refused (308 Permanent Redirect)"},
        {307, true, ""},
        {308, true, ""},
        // A 302 turns the post into a bodiless GET, as HTTP clients do; the answer to that
        // is no token response.
        {302, false, "Bad token response: "},
    };
    const std::string answer = R"({"access_token":"at-moved-3310","expires_in":60})";
    secret("at-moved-3310");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.status) + (c.same_origin ? " same origin" : " elsewhere"));
        FakeServer backend, idp, elsewhere;
        Recorded moved, stolen;
        idp.http.Post("/application/o/token/",
                      [&](const httplib::Request&, httplib::Response& res) {
                          res.status = c.status;
                          // The target URL is built when the request arrives, by which time all
                          // three servers have been started.
                          res.set_header("Location", c.same_origin ? idp.url("/moved")
                                                                   : elsewhere.url("/stolen"));
                      });
        idp.http.Post("/moved", [&](const httplib::Request& req, httplib::Response& res) {
            moved.add(req);
            res.set_content(answer, "application/json");
        });
        // A request with a body gets a valid token answer. If the post were ever repeated here,
        // the refresh would succeed and the ASSERT_FALSE on the tokens below would fail; a
        // bodiless request gets HTML that cannot be decoded.
        auto take = [&](const httplib::Request& req, httplib::Response& res) {
            stolen.add(req);
            res.set_content(req.body.empty() ? "<html>moved</html>" : answer, "text/html");
        };
        // Both methods are routed: a followed 307 or 308 would arrive as a POST, while the 302
        // arrives as a GET.
        elsewhere.http.Post("/stolen", take);
        elsewhere.http.Get("/stolen", take);
        backend.start();
        idp.start();
        elsewhere.start();
        const std::string token = secret("rt-redirected-" + std::to_string(c.status));
        auto seen = seen_of(refresh_tokens(endpoints_for(backend, idp), token));
        if (*c.error == '\0') {
            ASSERT_TRUE(seen.tokens) << seen.text;
            // Exactly one request at /moved, with the form body intact, shows that the post was
            // repeated in full after the redirect.
            ASSERT_EQ(moved.all().size(), 1u);
            EXPECT_NE(moved.all()[0].body.find("refresh_token=rt-redirected-"), std::string::npos);
        } else {
            ASSERT_FALSE(seen.tokens);
            EXPECT_TRUE(seen.text.starts_with(c.error)) << seen.text;
        }
        // This matters for the 302 row, where a request does arrive. For 307 and 308 the list must
        // be empty, which the next check demands.
        for (const auto& req : stolen.all())
            EXPECT_EQ(req.body.find(token), std::string::npos) << "the token went elsewhere";
        if (c.status != 302) {
            EXPECT_TRUE(stolen.all().empty());
        }
    }
}

TEST_F(RefreshTokensTest, NoAnswerIsANetworkErrorThatDoesNotRejectTheToken) {
    // The result must hold an error, not a TokenRejected value, so that a caller can tell an
    // unreachable server from a refused token.
    auto r = refresh_tokens(unreachable_endpoints(), secret("rt-unreachable-7781"));
    ASSERT_FALSE(r.has_value()) << "no answer is no verdict";
    expect_text(r.error(), "Network error: ");
}

} // namespace
} // namespace vxr::account::test
