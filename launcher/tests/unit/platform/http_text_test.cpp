#include <gtest/gtest.h>

#include "platform/http.hpp"

namespace vxr::platform {
namespace {

TEST(HttpText, StatusText) {
    const std::pair<int, const char*> cases[] = {
        {200, "200 OK"},
        {203, "203 Non-Authoritative Information"},
        {401, "401 Unauthorized"},
        {404, "404 Not Found"},
        {503, "503 Service Unavailable"},
        {299, "299 <unknown status code>"},
        {599, "599 <unknown status code>"},
    };
    for (const auto& [code, text] : cases)
        EXPECT_EQ(status_text(code), text) << code;
}

TEST(HttpText, FormEncoding) {
    const std::pair<const char*, const char*> cases[] = {
        {"aZ09*-._", "aZ09*-._"},
        {"a b", "a+b"},
        {"+/=", "%2B%2F%3D"},
        {"~", "%7E"},
        {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
        {"\xc3\xa9", "%C3%A9"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(form_encode(in), out) << in;
    EXPECT_EQ(form_body({{"grant_type", "refresh_token"}, {"x y", "1&2"}}),
              "grant_type=refresh_token&x+y=1%262");
}

TEST(HttpText, BodyTextFollowsTheDeclaredCharset) {
    HttpResponse utf8{200, {{"Content-Type", "text/plain"}}, "caf\xc3\xa9\xff"};
    EXPECT_EQ(body_text(utf8), "caf\xc3\xa9\xEF\xBF\xBD");
    HttpResponse latin{
        200, {{"content-type", "text/plain; Charset=\"ISO-8859-1\""}}, "caf\xe9 \x80"};
    EXPECT_EQ(body_text(latin), "caf\xc3\xa9 \xe2\x82\xac");
}

} // namespace
} // namespace vxr::platform
