#include <gtest/gtest.h>

#include "update/self_update.hpp"

namespace vxr::update {
namespace {

TEST(UpdateScript, EightLinesWithQuotedPaths) {
    EXPECT_EQ(update_script_text("/opt/game"),
              "#!/bin/sh\n"
              "sleep 2\n"
              "[ -f '/opt/game/vxr-launcher.old' ] && rm -f '/opt/game/vxr-launcher.old'\n"
              "[ -f '/opt/game/vxr-launcher' ] && mv -f '/opt/game/vxr-launcher' "
              "'/opt/game/vxr-launcher.old'\n"
              "[ -f '/opt/game/vxr-launcher.update' ] && mv -f '/opt/game/vxr-launcher.update' "
              "'/opt/game/vxr-launcher'\n"
              "chmod +x '/opt/game/vxr-launcher'\n"
              "'/opt/game/vxr-launcher' &\n"
              "rm -f \"$0\"\n");
}

struct QuoteCase {
    std::string text;
    std::string quoted;
};

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuote, LeavesNothingForTheShellToInterpret) {
    EXPECT_EQ(shell_quote(GetParam().text), GetParam().quoted);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellQuote,
                         ::testing::Values(QuoteCase{"/opt/my game", "'/opt/my game'"},
                                           QuoteCase{"it's", "'it'\\''s'"},
                                           QuoteCase{"$(x) `y` \"z\" \\n", "'$(x) `y` \"z\" \\n'"},
                                           QuoteCase{"''", "''\\'''\\'''"}, QuoteCase{"", "''"}));

} // namespace
} // namespace vxr::update
