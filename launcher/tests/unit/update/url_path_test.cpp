/*
 * Checks how encode_url_path turns a raw path into URL form, byte by byte and with "/" left alone.
 * A table of hand-written pairs covers typical and awkward paths, and a loop then tries each of
 * the 256 byte values against an expectation it computes itself.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/url.hpp"

namespace vxr::platform {
namespace {

struct Case {
    std::string path;
    std::string encoded;
};

class EncodeUrlPath : public ::testing::TestWithParam<Case> {};

TEST_P(EncodeUrlPath, KeepsSeparatorsAndEncodesTheRest) {
    EXPECT_EQ(encode_url_path(GetParam().path), GetParam().encoded);
}

// Input counts as raw, so an existing escape is encoded again: "%2F" becomes "%252F". The case
// with an embedded NUL passes its length, 9, because the string would otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, EncodeUrlPath,
    ::testing::Values(
        Case{"vxr-client", "vxr-client"}, Case{"maps/world_1.dat", "maps/world_1.dat"},
        Case{"a b/c#d?e%f", "a%20b/c%23d%3Fe%25f"}, Case{"caf\xC3\xA9.txt", "caf%C3%A9.txt"},
        Case{std::string("nul\0tab\t\x7f", 9), "nul%00tab%09%7F"},
        Case{"q+r&s=t;u,v", "q%2Br%26s%3Dt%3Bu%2Cv"}, Case{"~user/x.y_z-1", "~user/x.y_z-1"},
        Case{"", ""}, Case{"a//b", "a//b"}, Case{"/", "/"}, Case{"//", "//"},
        Case{"/lead", "/lead"}, Case{"trail/", "trail/"}, Case{"/ x /", "/%20x%20/"},
        Case{"\x80\xFF/\xFE", "%80%FF/%FE"}, Case{"%", "%25"}, Case{"%2F", "%252F"},
        Case{"\\*!'()", "%5C%2A%21%27%28%29"}));

// Every single byte: the unreserved characters of RFC 3986 stand as they are, "/" separates,
// and everything else becomes %XX in upper case.
TEST(EncodeUrlPathBytes, EveryByteIsKeptOrEncodedInUpperCase) {
    const std::string_view kept =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        // The view's length excludes the literal's terminator, so byte 0 is not found and "%00" is
        // expected. Formatting the int keeps high bytes positive: 255 gives "%FF".
        const std::string expected = kept.find(c) != std::string_view::npos
                                         ? std::string(1, c)
                                         : fmt::format("%{:02X}", byte);
        EXPECT_EQ(encode_url_path(std::string(1, c)), expected) << "byte " << byte;
    }
}

} // namespace
} // namespace vxr::platform
