/*
 * Draws 100 refresh secrets and checks their length, alphabet and variety.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "account/secret.hpp"

namespace vxr::account {
namespace {

TEST(RefreshSecret, FortyEightLowercaseHexDigitsDifferentEachTime) {
    std::set<std::string> seen;
    std::set<char> digits;
    for (int i = 0; i < 100; ++i) {
        std::string s = generate_refresh_secret();
        ASSERT_EQ(s.size(), 48u);
        ASSERT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
        digits.insert(s.begin(), s.end());
        seen.insert(s);
    }
    EXPECT_EQ(seen.size(), 100u);
    // 4,800 digits make about 300 of each, so a missing one points to a faulty generator.
    EXPECT_EQ(digits.size(), 16u);
}

} // namespace
} // namespace vxr::account
