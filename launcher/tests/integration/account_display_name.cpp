// The display-name lookup: back end first, then token claims, then the placeholder.

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account/display_name.hpp"
#include "integration/account_support.hpp"
#include "platform/encoding.hpp"

namespace vxr::account::test {
namespace {

using platform::Base64Alphabet;
using platform::Base64Padding;

// The header and signature segments are constants, so tokens differ only in their claims. Nothing
// is signed here, so these tests hold only while the reader does not check signatures. The default
// leaves the "=" padding off, as JSON Web Tokens do.
std::string jwt_with_claims(const std::string& claims_json,
                            Base64Padding padding = Base64Padding::None) {
    return "eyJhbGciOiJSUzI1NiJ9." +
           platform::base64_encode(claims_json, Base64Alphabet::UrlSafe, padding) + ".c2ln";
}

// The cases show preferred_username winning over the rest, then name when that is empty, then
// nickname when the two before it are not strings, and email when it stands alone.
TEST(NameFromTokenClaims, TakesTheFirstNonEmptyStringClaimInOrder) {
    struct Case {
        const char* label;
        std::string token;
        std::optional<std::string> name;
    };
    // "all four" lists its claims in reverse, so a reader that took the first member in the text
    // would give "e@x" instead of "pu". "four segments" carries a usable name in its second
    // segment, so it is the segment count that must turn it down. White space after the JSON is
    // allowed, other text is not.
    const Case cases[] = {
        {"all four",
         jwt_with_claims(
             R"({"email":"e@x","nickname":"nick","name":"Nm","preferred_username":"pu"})"),
         "pu"},
        {"empty preferred_username", jwt_with_claims(R"({"preferred_username":"","name":"Ann"})"),
         "Ann"},
        {"non-string skipped",
         jwt_with_claims(R"({"preferred_username":7,"name":null,"nickname":"Nix"})"), "Nix"},
        {"only email", jwt_with_claims(R"({"sub":"1","email":"only@example.com"})"),
         "only@example.com"},
        {"none qualifies", jwt_with_claims(R"({"sub":"1","email":""})"), std::nullopt},
        {"trailing whitespace", jwt_with_claims("{\"name\":\"Ws\"} \n"), "Ws"},
        {"trailing garbage", jwt_with_claims(R"({"name":"G"} x)"), std::nullopt},
        {"array payload", jwt_with_claims(R"(["name"])"), std::nullopt},
        {"not JSON", jwt_with_claims("name=Bob"), std::nullopt},
        {"two segments", "eyJhbGciOiJSUzI1NiJ9.eyJuYW1lIjoiQSJ9", std::nullopt},
        {"four segments",
         "a." +
             platform::base64_encode(R"({"name":"A"})", Base64Alphabet::UrlSafe,
                                     Base64Padding::None) +
             ".c.d",
         std::nullopt},
        {"opaque", "opaque-access-token", std::nullopt},
        {"bad base64", "a.e$J9.c", std::nullopt},
        {"multibyte name", jwt_with_claims(R"({"name":"Zoë 漢"})"), "Zoë 漢"},
    };
    for (const auto& c : cases) {
        // Puts the case's label into a failure message, since the cases share one EXPECT line.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(name_from_token_claims(c.token), c.name);
    }
}

TEST(NameFromTokenClaims, APayloadWrittenWithPaddingIsStillDecoded) {
    // 13 bytes of JSON: its Base64 form needs padding.
    std::string claims = R"({"name":"Pa"})";
    // 13 % 3 is 1, so the encoded form ends in "==". A name that made the length a multiple of 3
    // would need no padding, and the test would prove nothing.
    ASSERT_NE(claims.size() % 3, 0u);
    std::string token = jwt_with_claims(claims, Base64Padding::Canonical);
    // Checks that the padding really reached the token before the reader is asked to cope with it.
    ASSERT_NE(token.find('='), std::string::npos);
    EXPECT_EQ(name_from_token_claims(token), "Pa");
}

// Adds nothing to the fixture; the separate name groups these tests as a suite of their own.
class DisplayNameTest : public AccountTest {};

TEST_F(DisplayNameTest, BackEndAnswersDecideWhetherTheClaimsAreConsultedAndWhatIsLogged) {
    // The empty first claim makes the fallback go on to "name", and "FromId" differs from the back
    // end's "Rook", so the result shows which source was used.
    const std::string id_token = jwt_with_claims(R"({"preferred_username":"","name":"FromId"})");
    struct Case {
        const char* label;
        int status;
        std::string body;
        std::string expected;
        // Compared as a prefix, because the bad JSON lines go on with text that is checked
        // separately below.
        std::string log; // the one expected log line, or empty for none
    };
    const Case cases[] = {
        {"normal", 200, R"({"display_name":"Rook","characters":[]})", "Rook", ""},
        {"empty name", 200, R"({"display_name":""})", "FromId",
         R"([AUTH] /auth/me/characters returned no display_name; body={"display_name":""})"},
        {"null name", 200, R"({"display_name":null,"characters":[1]})", "FromId",
         R"([AUTH] /auth/me/characters returned no display_name; body={"display_name":null,"characters":[1]})"},
        {"not found", 404, R"({"detail":"no player"})", "FromId",
         R"([AUTH] /auth/me/characters HTTP 404 Not Found: {"detail":"no player"})"},
        {"bad json", 200, "<html>down</html>", "FromId", "[AUTH] /auth/me/characters bad JSON: "},
        // A back end that echoes the bearer token ({token}) never gets it into the log.
        {"echoed token", 401, R"({"detail":"bad token {token}"})", "FromId",
         R"([AUTH] /auth/me/characters HTTP 401 Unauthorized: {"detail":"bad token [redacted]"})"},
        {"echoed token, no name", 200, R"({"display_name":"","seen":"{token}"})", "FromId",
         R"([AUTH] /auth/me/characters returned no display_name; body={"display_name":"","seen":"[redacted]"})"},
        {"echoed token, bad json", 200, "<p>{token}</p>", "FromId",
         "[AUTH] /auth/me/characters bad JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer backend, idp;
        Recorded seen;
        // The pointer difference is the case's index, so each case has its own token: "not found",
        // at index 3, is built from "at-display-3".
        std::string access = secret("at-display-" + std::to_string(&c - cases));
        std::string body = c.body;
        // 7 is the length of "{token}". One replacement is enough, as no body in the table holds
        // the mark twice.
        if (auto at = body.find("{token}"); at != std::string::npos)
            body.replace(at, 7, access);
        backend.http.Get("/api/auth/me/characters",
                         [&](const httplib::Request& req, httplib::Response& res) {
                             seen.add(req);
                             res.status = c.status;
                             res.set_content(body, "application/json");
                         });
        backend.start();
        idp.start();
        // Taken right before the call, so that the slice below leaves out what earlier cases
        // logged: with 2 lines before and 3 after, it holds just the third.
        std::size_t before = log_lines().size();
        EXPECT_EQ(fetch_display_name(endpoints_for(backend, idp), access, id_token), c.expected);
        auto lines = log_lines();
        std::vector<std::string> mine(lines.begin() + static_cast<long>(before), lines.end());
        // An empty expectation needs its own branch, since every string starts with the empty
        // string and the prefix check would let a stray line pass.
        if (c.log.empty()) {
            EXPECT_TRUE(mine.empty());
        } else {
            // Must stop the test on failure, because mine[0] is read next.
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_TRUE(mine[0].starts_with(c.log)) << mine[0];
            // The text between the prefix and " body=" is left unchecked, so the two ends are
            // compared apart. This goes by the label: renaming the case would silently drop the
            // check.
            if (std::string(c.label) == "bad json") {
                EXPECT_TRUE(mine[0].ends_with(" body=<html>down</html>")) << mine[0];
            }
            // The token must be masked in a body that is not JSON too, so redaction cannot depend
            // on parsing it.
            if (std::string(c.label) == "echoed token, bad json") {
                EXPECT_TRUE(mine[0].ends_with(" body=<p>[redacted]</p>")) << mine[0];
            }
        }
        auto reqs = seen.all();
        // One request per case, so neither a refusal nor an unreadable answer leads to a second
        // try.
        ASSERT_EQ(reqs.size(), 1u);
        // The back end gets the access token, not the ID token that supplies the claims.
        EXPECT_EQ(reqs[0].get_header_value("Authorization"), "Bearer " + access);
    }
}

// After the status line, a body that breaks off or passes its cap is an empty body for a
// refusal (logged with its status) and, for a 2xx answer, an unreadable body that falls back
// without a word. The name then comes from the ID token either way.
TEST_F(DisplayNameTest, ABodyThatCannotBeReadAfterTheStatusLineFallsBackToTheClaims) {
    const std::string id_token = jwt_with_claims(R"({"preferred_username":"FromId"})");
    struct Case {
        const char* label;
        int status;
        bool over_cap;
        // Compared whole here, unlike the prefix in the test above, so a piece of the broken body
        // after the final ": " would fail.
        const char* log; // the one log line, or empty for none
    };
    const Case cases[] = {
        {"404 cut off", 404, false, "[AUTH] /auth/me/characters HTTP 404 Not Found: "},
        {"500 over the cap", 500, true,
         "[AUTH] /auth/me/characters HTTP 500 Internal Server Error: "},
        {"200 cut off", 200, false, ""},
        {"200 over the cap", 200, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeServer backend, idp;
        // The body stops inside the name, so a reader that used what had arrived could show "Ro"
        // instead of "FromId".
        backend.http.Get("/api/auth/me/characters",
                         unreadable_answer(c.status, c.over_cap, R"({"display_name":"Ro)"));
        backend.start();
        idp.start();
        std::size_t before = log_lines().size();
        EXPECT_EQ(fetch_display_name(endpoints_for(backend, idp),
                                     secret("at-cut-name-" + std::to_string(c.status)), id_token),
                  "FromId");
        auto lines = log_lines();
        std::vector<std::string> mine(lines.begin() + static_cast<long>(before), lines.end());
        // Comparing whole vectors in the other branch checks the number of lines and their text at
        // once.
        if (*c.log == '\0')
            EXPECT_TRUE(mine.empty()) << log_text();
        else
            EXPECT_EQ(mine, std::vector<std::string>{c.log});
    }
}

// Goes down the chain one source at a time: a back end without a name, an ID token without claims,
// an access token with an email claim, and at last nothing usable.
TEST_F(DisplayNameTest, FallsFromANonTokenIdTokenToTheAccessTokenClaimsThenToThePlaceholder) {
    FakeServer backend, idp;
    backend.http.Get("/api/auth/me/characters",
                     [](const httplib::Request&, httplib::Response& res) {
                         res.set_content(R"({"characters":[]})", "application/json");
                     });
    backend.start();
    idp.start();
    // Here the access token is itself a readable token, and email is its one claim that can serve
    // as a name.
    std::string access = secret(jwt_with_claims(R"({"sub":"u1","email":"mail@example.com"})"));
    EXPECT_EQ(
        fetch_display_name(endpoints_for(backend, idp), access, std::string_view("not-a-jwt")),
        "mail@example.com");
    EXPECT_TRUE(
        logged(R"([AUTH] /auth/me/characters returned no display_name; body={"characters":[]})"));

    // From here on no back end answers and neither token has claims, so the placeholder is all
    // that is left. The count covers both calls below.
    std::size_t before = log_lines().size();
    EXPECT_EQ(fetch_display_name(unreachable_endpoints(), secret("opaque-access-5120"),
                                 std::string_view("opaque-id-5120")),
              "Adventurer");
    // A missing ID token must end the same way as an unreadable one.
    EXPECT_EQ(
        fetch_display_name(unreachable_endpoints(), secret("opaque-access-5121"), std::nullopt),
        "Adventurer");
    EXPECT_EQ(log_lines().size(), before) << "a transport failure is not logged";
}

} // namespace
} // namespace vxr::account::test
