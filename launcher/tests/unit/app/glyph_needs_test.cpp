/*
 * Checks the bookkeeping that decides which characters need glyphs beyond the base ranges. Noting
 * text puts new characters in the wanted set, or in the given-up set if the atlas cannot hold
 * them. Taking the wanted set empties it, and settling each taken character moves it to held or
 * given up. Held characters then become ranges, and a cap bounds held, wanted and given-up
 * characters together.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/glyph_needs.hpp"
#include "platform/utf8.hpp"

namespace vxr::app {
namespace {

// Starts from empty bookkeeping, so the result depends on this text alone.
std::set<char32_t> wanted_after(std::string_view text) {
    GlyphNeeds needs;
    note_text(needs, text);
    return needs.wanted;
}

TEST(GlyphNeeds, LatinTextNeedsNoRebuild) {
    const std::string cases[] = {
        "Signed out \u2014 need an account? Click ",
        "Caf\u00e9 \u00bd \u00a9 \u2022 \u2026 \u201cquoted\u201d",
        "\xC3",             // truncated: drawn as U+FFFD
        "\xFF\xFE bad",     // ill-formed bytes
        "\xEF\xBF\xBD",     // U+FFFD itself
        "tab\tand\nnewline" // control characters are laid out, not drawn
    };
    for (const auto& text : cases) {
        GlyphNeeds needs;
        note_text(needs, text);
        EXPECT_TRUE(needs.wanted.empty()) << ::testing::PrintToString(text);
        EXPECT_TRUE(needs.given_up.empty()) << ::testing::PrintToString(text);
    }
}

TEST(GlyphNeeds, NotesEachCharacterBeyondTheBaseRangesOnce) {
    // Characters up to U+00FF, such as U+00F3 in the first row, are missing from the expected sets
    // because the base ranges hold them. The Greek and Chinese rows repeat characters, which still
    // count once.
    const std::pair<std::string, std::set<char32_t>> cases[] = {
        {"\u0141ukasz \u017b\u00f3\u0142\u0107", {0x141, 0x142, 0x107, 0x17B}},
        {"\u20ac 5 \u2122 \u2192 next", {0x20AC, 0x2122, 0x2192}},
        {"P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd",
         {0x159, 0x161, 0x17E, 0x165, 0x10D}},
        {"\u0391\u03b8\u03ae\u03bd\u03b1 \u0391", {0x391, 0x3B8, 0x3AE, 0x3BD, 0x3B1}},
        {"\u041c\u043e\u0441\u043a\u0432\u0430", {0x41C, 0x43E, 0x441, 0x43A, 0x432, 0x430}},
        {"\u4e2d\u6587\u4e2d\u6587", {0x4E2D, 0x6587}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(wanted_after(text), expected) << text;
}

TEST(GlyphNeeds, CharactersBeyondTheAtlasAreGivenUpWithoutRebuild) {
    GlyphNeeds needs;
    note_text(needs, "smile \U0001F600 \u00e9 \u4e2d");
    // U+1F600 goes straight to given up without being wanted first, while U+00E9 lands in neither
    // set.
    EXPECT_EQ(needs.given_up, std::set<char32_t>{0x1F600});
    EXPECT_EQ(needs.wanted, std::set<char32_t>{0x4E2D});
}

TEST(GlyphNeeds, SettledCharactersAreNeverWantedAgain) {
    GlyphNeeds needs;
    note_text(needs, "\u4e2d \u0f00 \u0141");
    // Taking moves the characters out, so until they are settled they are in none of the three
    // sets.
    const std::vector<char32_t> taken = take_wanted(needs);
    EXPECT_EQ(taken, (std::vector<char32_t>{0x141, 0xF00, 0x4E2D})); // ascending
    EXPECT_TRUE(needs.wanted.empty());
    settle(needs, 0x141, Supplied::Yes);
    settle(needs, 0x4E2D, Supplied::Yes);
    settle(needs, 0xF00, Supplied::No); // no installed font has it

    // The same text in later frames asks for nothing: no rebuild loop.
    for (int frame = 0; frame < 3; ++frame) {
        note_text(needs, "\u4e2d \u0f00 \u0141");
        EXPECT_TRUE(needs.wanted.empty()) << "frame " << frame;
    }
    EXPECT_EQ(needs.held, (std::set<char32_t>{0x141, 0x4E2D}));
    EXPECT_EQ(needs.given_up, std::set<char32_t>{0xF00});

    // Of the two characters only U+6587 is new, so a settled neighbour does not hide it.
    note_text(needs, "\u4e2d\u6587");
    EXPECT_EQ(needs.wanted, std::set<char32_t>{0x6587});
}

// Distinct CJK characters from U+4E00 on, `count` of them.
std::string cjk_text(char32_t first, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        platform::append_utf8(text, first + static_cast<char32_t>(i));
    return text;
}

TEST(GlyphNeeds, HostileTextCannotGrowTheAtlasBeyondTheCap) {
    GlyphNeeds needs;
    note_text(needs, "\U0001F600\U0001F601"); // given up, and counted
    note_text(needs, cjk_text(0x4E00, kMaxExtraGlyphs + 50));
    // The two given-up characters use two places under the cap, and the 50 characters too many are
    // dropped without being recorded.
    EXPECT_EQ(needs.wanted.size(), kMaxExtraGlyphs - 2);
    for (char32_t cp : take_wanted(needs))
        settle(needs, cp, Supplied::Yes);
    EXPECT_EQ(needs.held.size(), kMaxExtraGlyphs - 2);

    // Later text finds the cap reached: nothing more is wanted or recorded.
    note_text(needs, cjk_text(0x9000, 10) + "\U0001F602");
    EXPECT_TRUE(needs.wanted.empty());
    EXPECT_EQ(needs.given_up.size(), 2u);
    // What is held stays drawable.
    note_text(needs, cjk_text(0x4E00, 5));
    EXPECT_TRUE(needs.wanted.empty());
}

TEST(GlyphNeeds, HeldCharactersBecomeMergedRanges) {
    GlyphNeeds needs;
    // Settled out of order and without being noted first; the ranges must still come out
    // ascending.
    for (char32_t cp : {0x4E2Du, 0x141u, 0x142u, 0x143u, 0x17Bu, 0x4E2Eu})
        settle(needs, cp, Supplied::Yes);
    const std::vector<CodePointRange> expected = {{0x141, 0x143}, {0x17B, 0x17B}, {0x4E2D, 0x4E2E}};
    // Neighbours join, so 0x141, 0x142 and 0x143 make one range, while a lone 0x17B becomes a
    // range whose ends are equal.
    EXPECT_EQ(held_ranges(needs), expected);
    EXPECT_TRUE(held_ranges(GlyphNeeds{}).empty());
}

TEST(GlyphNeeds, BaseRangesHoldLatinOne) {
    // Probes both sides of each boundary: 0x20 to 0xFF, 0x2000 to 0x206F, and 0xFFFD by itself.
    const std::pair<char32_t, bool> cases[] = {{0x1F, false},  {0x20, true},    {0xFF, true},
                                               {0x100, false}, {0x1FFF, false}, {0x2000, true},
                                               {0x206F, true}, {0x2070, false}, {0xFFFC, false},
                                               {0xFFFD, true}, {0xFFFE, false}};
    for (const auto& [cp, held] : cases)
        EXPECT_EQ(in_base_ranges(cp), held) << std::hex << static_cast<unsigned>(cp);
}

} // namespace
} // namespace vxr::app
