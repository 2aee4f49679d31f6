#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/text_fit.hpp"
#include "platform/utf8.hpp"

namespace vxr::app {
namespace {

// Ten points per character, whatever its byte length, so widths read as character counts.
float ten_per_character(std::string_view text) {
    float width = 0;
    for (std::size_t at = 0; at < text.size(); at += platform::decode_one(text.substr(at)).length)
        width += 10;
    return width;
}

TEST(TextFit, ShortensWithAnEllipsisOnlyWhenTheTextIsTooWide) {
    struct Case {
        std::string text;
        float width;
        Elide where;
        std::string expected;
    } cases[] = {
        {"Wanderer", 80, Elide::End, "Wanderer"},     // exactly fits
        {"Wanderer", 79, Elide::End, "Wander\u2026"}, // "er" gives way to "…"
        {"\u0141ukasz \u017B\u00F3\u0142\u0107", 60, Elide::End, "\u0141ukas\u2026"},
        {"Lord Rook", 60, Elide::End, "Lord\u2026"}, // no space before the "…"
        {"data/a/b/c/file.dat", 110, Elide::Middle, "data/\u2026e.dat"},
        {"abcdef", 10, Elide::End, "\u2026"}, // room for the mark alone
        {"abcdef", 3, Elide::Middle, "\u2026"},
        {"", 0, Elide::End, ""},
    };
    for (const Case& c : cases) {
        const std::string got = fit_text(c.text, c.width, ten_per_character, c.where);
        EXPECT_EQ(got, c.expected) << c.text << " in " << c.width;
        if (got != "\u2026") {
            EXPECT_LE(ten_per_character(got), c.width) << c.text;
        }
    }
}

TEST(TextFit, NeverCutsInsideACharacter) {
    // Every cut of a two-byte-per-character name stays well-formed.
    const std::string name = "\u017B\u00F3\u0142\u0107\u017B\u00F3\u0142\u0107";
    for (float width = 10; width <= 90; width += 5) {
        const std::string got = fit_text(name, width, ten_per_character);
        EXPECT_EQ(platform::sanitize_utf8(got), got) << width;
    }
}

TEST(TextFit, WrapsAtSpacesAndEndsTheLastAllowedLineWithAnEllipsis) {
    struct Case {
        std::string text;
        float width;
        std::size_t max_lines;
        std::vector<std::string> expected;
    } cases[] = {
        {"short", 100, 3, {"short"}},
        {"Game ticket failed: HTTP 401", 120, 3, {"Game ticket", "failed: HTTP", "401"}},
        {"one two three four five six", 100, 2, {"one two", "three fou\u2026"}},
        {"abcdefghijkl", 50, 3, {"abcde", "fghij", "kl"}}, // a word wider than a line
        {"  padded  ", 100, 2, {"padded"}},
        {"", 100, 2, {}},
        {"anything", 100, 0, {}},
    };
    for (const Case& c : cases) {
        const auto lines = wrap_text(c.text, c.width, ten_per_character, c.max_lines);
        EXPECT_EQ(lines, c.expected) << c.text;
        for (const auto& line : lines)
            EXPECT_LE(ten_per_character(line), c.width) << line;
    }
}

TEST(TextFit, BreaksBeforeALinkSoThatBothLinesFit) {
    // Widths in characters of ten points; the link is four characters wide.
    struct Case {
        std::string text;
        float width;
        std::optional<LinkLines> expected;
    } cases[] = {
        {"Signed out \u2014 need an account? Click ", 300,
         LinkLines{"Signed out \u2014 need an account?", "Click "}},
        // The second line must hold "Click " and the link: 6 + 4 characters.
        {"Signed out \u2014 need an account? Click ", 100, std::nullopt},
        {"need an account? Click ", 160, LinkLines{"need an account?", "Click "}},
        {"need an account? Click ", 150, std::nullopt},
        {"aaaaaaaaaaaa bb cc ", 130, LinkLines{"aaaaaaaaaaaa", "bb cc "}},
        {"oneword ", 60, std::nullopt}, // no space to break at inside the text
    };
    for (const Case& c : cases) {
        const auto got = break_before_link(c.text, c.width, 40, ten_per_character);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text << " in " << c.width;
        if (got) {
            EXPECT_EQ(got->first, c.expected->first);
            EXPECT_EQ(got->second, c.expected->second);
        }
    }
}

} // namespace
} // namespace vxr::app
