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

TEST(HttpText, BodyTextDecodesEveryDeclaredCharset) {
    using namespace std::string_literals;
    struct Case {
        const char* content_type;
        std::string body;
        std::string text;
    };
    const Case cases[] = {
        // The UTF-16 family: little-endian unless a byte order mark says otherwise, which is
        // then not part of the text.
        {"text/plain; charset=utf-16", "c\0a\0f\0\xe9\0"s, "caf\xc3\xa9"},
        {"text/plain; charset=UTF-16", "\xfe\xff\0c\0a"s, "ca"},
        {"text/plain; charset=utf-16",
         "\xff\xfe"
         "c\0a\0"s,
         "ca"},
        {"text/plain; charset=\"utf-16be\"", "\0c\x04\x10"s, "c\xd0\x90"},
        {"text/plain; charset=utf-16le", "\x3d\xd8\x00\xde"s, "\xf0\x9f\x98\x80"},
        // A lone surrogate, and an odd byte at the end, are each one replacement.
        {"text/plain; charset=utf-16le",
         "\x00\xd8"
         "A\0"s,
         "\xef\xbf\xbd"
         "A"},
        {"text/plain; charset=utf-16le", "A\0B"s, "A\xef\xbf\xbd"},
        // Single-byte and multi-byte charsets of other scripts.
        {"text/plain; charset=iso-8859-2", "\xb1 \xe8", "\xc4\x85 \xc4\x8d"},
        {"text/plain; charset=windows-1251", "\xc0\xff", "\xd0\x90\xd1\x8f"},
        {"text/plain; charset=koi8-r", "\xc1", "\xd0\xb0"},
        {"text/plain; charset=shift_jis", "\x93\xfa\x96\x7b", "\xe6\x97\xa5\xe6\x9c\xac"},
        {"text/plain; charset=euc-kr", "\xc7\xd1", "\xed\x95\x9c"},
        // Wider units are stepped over whole, and a stateful charset keeps its state.
        {"text/plain; charset=utf-32le",
         "\0\0\x11\0"
         "A\0\0\0"s,
         "\xef\xbf\xbd"
         "A"},
        {"text/plain; charset=iso-2022-jp", "a\x1b$BF|\x1b(Bb",
         "a\xe6\x97\xa5"
         "b"},
        // A character cut off at the end is replaced; what precedes it is kept.
        {"text/plain; charset=shift_jis", "ab\x93", "ab\xef\xbf\xbd"},
        // Labels the web reads as windows-1252 keep that reading.
        {"text/plain; charset=us-ascii", "\x80", "\xe2\x82\xac"},
        {"text/plain; charset=cp1252", "\x93x\x94", "\xe2\x80\x9cx\xe2\x80\x9d"},
        // Unknown labels, and labels that are not plain names, are read as UTF-8.
        {"text/plain; charset=x-no-such-charset", "caf\xc3\xa9\xff", "caf\xc3\xa9\xef\xbf\xbd"},
        {"text/plain; charset=utf-16//IGNORE", "ok", "ok"},
        {"text/plain; charset=utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
    };
    for (const auto& c : cases) {
        HttpResponse response{200, {{"Content-Type", c.content_type}}, c.body};
        EXPECT_EQ(body_text(response), c.text)
            << c.content_type << " " << ::testing::PrintToString(c.body);
    }
}

} // namespace
} // namespace vxr::platform
