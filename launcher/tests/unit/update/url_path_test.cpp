#include <gtest/gtest.h>

#include "update/download.hpp"

namespace vxr::update {
namespace {

struct Case {
    std::string path;
    std::string encoded;
};

class EncodeUrlPath : public ::testing::TestWithParam<Case> {};

TEST_P(EncodeUrlPath, KeepsSeparatorsAndEncodesTheRest) {
    EXPECT_EQ(encode_url_path(GetParam().path), GetParam().encoded);
}

INSTANTIATE_TEST_SUITE_P(Cases, EncodeUrlPath,
                         ::testing::Values(Case{"vxr-client", "vxr-client"},
                                           Case{"maps/world_1.dat", "maps/world_1.dat"},
                                           Case{"a b/c#d?e%f", "a%20b/c%23d%3Fe%25f"},
                                           Case{"caf\xC3\xA9.txt", "caf%C3%A9.txt"},
                                           Case{std::string("nul\0tab\t\x7f", 9),
                                                "nul%00tab%09%7F"},
                                           Case{"q+r&s=t;u,v", "q%2Br%26s%3Dt%3Bu%2Cv"},
                                           Case{"~user/x.y_z-1", "~user/x.y_z-1"}, Case{"", ""}));

} // namespace
} // namespace vxr::update
