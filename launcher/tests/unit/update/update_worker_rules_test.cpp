/*
 * Pins down the small rules the update worker relies on: splitting news text, listing names in
 * brackets, shortening a key to a display name, recognising a development directory and locating
 * the installation. Most tests walk a table of inputs and expected results, so a new rule is
 * usually a new row. The development-mode test also changes the process environment and clears its
 * variable again before it ends.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/install_dir.hpp"
#include "update/worker_rules.hpp"

namespace vxr::update {
namespace {

using Lines = std::vector<std::string>;

// A newline ends a line instead of separating two, so "one\n" is one line while "x\n\n" is "x" and
// an empty line. A carriage return goes only when a newline follows it.
TEST(NewsLines, SplitRules) {
    const std::vector<std::pair<std::string, Lines>> cases = {
        {"", {}},
        {"one", {"one"}},
        {"one\n", {"one"}},
        {"one\r\ntwo\r\n", {"one", "two"}},
        {"a\n\nb", {"a", "", "b"}},
        {"\n", {""}},
        {"mid\rdle\n", {"mid\rdle"}},
        {"x\n\n", {"x", ""}},
    };
    for (const auto& [text, lines] : cases)
        EXPECT_EQ(split_news_lines(text), lines) << ::testing::PrintToString(text);
}

TEST(FailedNames, BracketedForm) {
    const std::vector<std::pair<Lines, std::string>> cases = {
        {{}, "[]"},
        {{"readme", "readme"}, "[\"readme\", \"readme\"]"},
        {{"say \"hi\""}, "[\"say \\\"hi\\\"\"]"},
        {{"back\\slash", "tab\tnew\nline"}, "[\"back\\\\slash\", \"tab\\tnew\\nline\"]"},
        {{std::string("bell\x07")}, "[\"bell\\u{7}\"]"},
    };
    for (const auto& [names, text] : cases)
        EXPECT_EQ(bracketed_names(names), text);
}

TEST(DisplayName, LastComponentOfTheKey) {
    // Only "/" separates components, and a trailing one is ignored. The stray byte FF comes out as
    // EF BF BD, the UTF-8 form of U+FFFD.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a/readme", "readme"},
        {"vxr-client", "vxr-client"},
        {"packed\\world.dat", "packed\\world.dat"},
        {"dir/sub/", "sub"},
        {"caf\xC3\xA9/men\xFF.txt", "men\xEF\xBF\xBD.txt"},
    };
    for (const auto& [key, name] : cases)
        EXPECT_EQ(display_name(key), name) << key;
}

TEST(DevModeRule, DirectoryNames) {
    ::unsetenv("VXR_DEV");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"/opt/game", false},     {"/opt/release", true},  {"/opt/debug", true},
        {"/opt/packed", true},    {"/opt/Release", false}, {"/opt/release/", true},
        {"/opt/releases", false},
    };
    for (const auto& [dir, dev] : cases)
        EXPECT_EQ(is_dev_mode(dir, false), dev) << dir;
    EXPECT_TRUE(is_dev_mode("/opt/game", true));
    ::setenv("VXR_DEV", "", 1);
    EXPECT_TRUE(is_dev_mode("/opt/game", false));
    ::unsetenv("VXR_DEV");
}

TEST(InstallationDir, IsTheDirectoryOfTheRunningExecutable) {
    auto dir = platform::installation_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error();
    // Holds only while the test binary itself is named vxr_unit_tests.
    EXPECT_TRUE(std::filesystem::exists(*dir / "vxr_unit_tests"));
    EXPECT_TRUE(dir->is_absolute());
}

TEST(InstallationDir, RootHasNoParent) {
    EXPECT_EQ(platform::parent_dir_of("/").error(), "No parent dir");
    EXPECT_EQ(platform::parent_dir_of("/vxr-launcher").value(), "/");
    EXPECT_EQ(platform::parent_dir_of("/opt/game/vxr-launcher").value(), "/opt/game");
}

} // namespace
} // namespace vxr::update
