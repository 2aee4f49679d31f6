/*
 * Checks the values that a browser sign-in with PKCE is built from: the random verifier, the
 * challenge derived from it, the random state, the authorization address and the parsing of the
 * callback target. Fixed strings pin the challenge, the address and the parser. The random values
 * have no expected text, so they are drawn 200 times and checked by length, alphabet and variety.
 */
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "account/pkce.hpp"

namespace vxr::account {
namespace {

// The only check of the digest itself: the next test looks at a challenge's length and alphabet,
// which a wrong hash of the same size would also satisfy.
TEST(Pkce, ChallengeOfTheRfc7636AppendixBVerifier) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, VerifiersAndStatesHaveTheirLengthAndAlphabetAndDiffer) {
    const std::string unreserved =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
    std::set<std::string> verifiers, states;
    std::map<char, int> counts;
    for (int i = 0; i < 200; ++i) {
        std::string v = make_code_verifier();
        ASSERT_EQ(v.size(), 64u);
        for (char c : v) {
            ASSERT_NE(unreserved.find(c), std::string::npos) << v;
            ++counts[c];
        }
        std::string challenge = code_challenge_s256(v);
        // 32 digest bytes are 256 bits; at 6 bits a character that makes 43 characters without
        // padding.
        ASSERT_EQ(challenge.size(), 43u);
        // Unlike a verifier, a base64url challenge has no '.' or '~', and '=' padding is refused
        // here too.
        ASSERT_EQ(challenge.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        std::string s = make_state();
        ASSERT_EQ(s.size(), 24u);
        ASSERT_EQ(s.find_first_not_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << s;
        verifiers.insert(v);
        states.insert(s);
    }
    EXPECT_EQ(verifiers.size(), 200u);
    EXPECT_EQ(states.size(), 200u);
    // 12,800 draws over 66 characters: every character turns up (each is expected ~194 times;
    // a rejection-sampling or alphabet slip that drops one shows here).
    EXPECT_EQ(counts.size(), 66u);
}

TEST(Pkce, AuthorizationAddressHasItsExactShape) {
    // The authorize address already ends in a slash, so the query follows it directly.
    Endpoints e{"http://b", "http://idp/token", "https://idp.example/application/o/authorize/", ""};
    EXPECT_EQ(
        authorization_url(e, "http://127.0.0.1:4711/callback",
                          "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM",
                          "abcdefghijklmnopqrstuvwx"),
        "https://idp.example/application/o/authorize/?response_type=code&client_id=vxr-launcher"
        "&redirect_uri=http%3A%2F%2F127.0.0.1%3A4711%2Fcallback"
        "&scope=openid+profile+email+offline_access"
        "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"
        "&code_challenge_method=S256&state=abcdefghijklmnopqrstuvwx");
}

TEST(CallbackTarget, QueryRules) {
    struct Case {
        const char* target;
        std::optional<std::string> code, state;
    };
    // The last duplicate wins and a second '?' ends the query. Names are matched as written, so
    // %63ode is not code, while values are decoded: broken escapes stay as they are and the
    // invalid byte %FF becomes U+FFFD.
    const Case cases[] = {
        {"/callback?code=abc&state=xyz", "abc", "xyz"},
        {"/callback?state=xyz&code=abc", "abc", "xyz"},
        {"/callback?code=a%2Fb+c&state=s", "a/b c", "s"},
        {"/callback?code=1&code=2&state=a&state=b", "2", "b"},
        {"/callback?state=s&error=access_denied", std::nullopt, "s"},
        {"/callback", std::nullopt, std::nullopt},
        {"/favicon.ico", std::nullopt, std::nullopt},
        {"/callback?code&state=s", "", "s"},
        {"/callback?code=x=y&state=s", "x=y", "s"},
        {"/callback?code=c?state=s", "c", std::nullopt},
        {"/callback?a=1?code=c&state=s", std::nullopt, std::nullopt},
        {"/callback?%63ode=c&state=s", std::nullopt, "s"},
        {"/callback?CODE=c&state=s", std::nullopt, "s"},
        {"/callback?code=%zz%4&state=%E2%82%AC%FF", "%zz%4", "\xE2\x82\xAC\xEF\xBF\xBD"},
        {"/callback?&&code=k&", "k", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto p = parse_callback_target(c.target);
        // Comparing optionals keeps an empty code apart from an absent one.
        EXPECT_EQ(p.code, c.code);
        EXPECT_EQ(p.state, c.state);
    }
}

} // namespace
} // namespace vxr::account
