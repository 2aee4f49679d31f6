/*
 * Pins the exact shell script that puts an updated launcher in place, and the quoting that makes
 * any text one literal shell word.
 */
#include <gtest/gtest.h>

#include "update/self_update.hpp"

namespace vxr::update {
namespace {

TEST(UpdateScript, WaitsForTheLockAndKeepsALauncherInPlace) {
    // The .old name is a link to the current launcher, or a copy where linking fails, so the
    // launcher's own name stays filled until mv renames over it. Descriptor 9 is closed before the
    // start so the new process does not inherit the lock.
    EXPECT_EQ(update_script_text("/opt/game"),
              "#!/bin/sh\n"
              "exec 9<'/opt/game/vxr-install.lock' && flock 9 || exit 1\n"
              "[ -f '/opt/game/vxr-launcher.update' ] || exit 0\n"
              "[ -f '/opt/game/vxr-launcher' ] && { ln -fT '/opt/game/vxr-launcher' "
              "'/opt/game/vxr-launcher.old' 2>/dev/null || cp -fT '/opt/game/vxr-launcher' "
              "'/opt/game/vxr-launcher.old'; }\n"
              "mv -fT '/opt/game/vxr-launcher.update' '/opt/game/vxr-launcher' || exit 1\n"
              "chmod +x '/opt/game/vxr-launcher'\n"
              "rm -f \"$0\"\n"
              "exec 9<&-\n"
              "'/opt/game/vxr-launcher' &\n");
}

struct QuoteCase {
    std::string text;
    std::string quoted;
};

class ShellQuote : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(ShellQuote, LeavesNothingForTheShellToInterpret) {
    EXPECT_EQ(shell_quote(GetParam().text), GetParam().quoted);
}

// An inner quote closes the quoted run, adds \' and opens a new run. Empty text still yields '' so
// the argument is not lost.
INSTANTIATE_TEST_SUITE_P(Cases, ShellQuote,
                         ::testing::Values(QuoteCase{"/opt/my game", "'/opt/my game'"},
                                           QuoteCase{"it's", "'it'\\''s'"},
                                           QuoteCase{"$(x) `y` \"z\" \\n", "'$(x) `y` \"z\" \\n'"},
                                           QuoteCase{"''", "''\\'''\\'''"}, QuoteCase{"", "''"}));

} // namespace
} // namespace vxr::update
