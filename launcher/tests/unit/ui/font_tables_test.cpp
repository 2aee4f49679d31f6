// Shortened font lookup tables draw every character as the full tables did.

#include <gtest/gtest.h>
#include <imgui_freetype.h>

#include <vector>

#include "embedded_vxr_assets.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {
namespace {

struct Seen {
    unsigned codepoint; // of the glyph drawn, or 0 for none
    float advance;
};

// Looks up each code point in turn, so an entry's index is the character asked for. A character
// the font lacks yields the fallback glyph, whose own codepoint is recorded. Values are copied,
// not glyph pointers, so a snapshot stays comparable after the tables change.
std::vector<Seen> every_character(const ImFont& font) {
    std::vector<Seen> seen;
    // The counter is wider than a 16-bit ImWchar, which would wrap at the maximum and never end
    // the loop.
    for (unsigned c = 0; c <= IM_UNICODE_CODEPOINT_MAX; ++c) {
        const ImFontGlyph* g = font.FindGlyph(static_cast<ImWchar>(c));
        seen.push_back({g ? g->Codepoint : 0u, font.GetCharAdvance(static_cast<ImWchar>(c))});
    }
    return seen;
}

// The atlas keeps the ranges pointer without copying it, so the array must live until Build has
// run.
ImFont* add(ImFontAtlas& atlas, std::span<const unsigned char> data, const ImWchar* ranges) {
    ImFontConfig config;
    // The bytes are compiled in; an owning atlas would try to free them.
    config.FontDataOwnedByAtlas = false;
    return atlas.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                      static_cast<int>(data.size()), 15, &config, ranges);
}

TEST(FontLookupTables, ShortenedTablesFindTheSameGlyphs) {
    struct Case {
        const char* what;
        // Inclusive first and last pairs, closed by a 0; 0xFFFD given twice is a range of one
        // character.
        std::vector<ImWchar> ranges;
        bool shortened;
    } cases[] = {
        {"base ranges with the replacement mark",
         {0x20, 0xFF, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0},
         true},
        {"replacement mark and characters held beyond the base",
         {0x20, 0x7E, 0x0400, 0x04FF, 0xFFFD, 0xFFFD, 0},
         true},
        // Without U+FFFD the fallback is another character: left alone.
        {"no replacement mark", {0x20, 0xFF, 0x2022, 0x2022, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImFontAtlas atlas;
        atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
        ImFont* text = add(atlas, embedded::text_font(), c.ranges.data());
        ImFont* display = add(atlas, embedded::display_font(), c.ranges.data());
        ASSERT_TRUE(atlas.Build());
        // Taken after Build, which fills the tables, and before they are shortened.
        const auto text_before = every_character(*text);
        const auto display_before = every_character(*display);
        const int text_size = text->IndexLookup.Size, display_size = display->IndexLookup.Size;

        shorten_lookup_tables(atlas);

        // Compared with the flag, so the last case fails if its table shrinks.
        EXPECT_EQ(text->IndexLookup.Size < text_size, c.shortened);
        EXPECT_EQ(display->IndexLookup.Size < display_size, c.shortened);
        // Each lookup checks its own table's size and falls back past the end, so both must stop
        // at the same character.
        EXPECT_EQ(text->IndexAdvanceX.Size, text->IndexLookup.Size);
        const auto text_after = every_character(*text);
        const auto display_after = every_character(*display);
        for (unsigned cp = 0; cp <= IM_UNICODE_CODEPOINT_MAX; ++cp) {
            ASSERT_EQ(text_after[cp].codepoint, text_before[cp].codepoint)
                << "U+" << std::hex << cp;
            ASSERT_EQ(text_after[cp].advance, text_before[cp].advance) << "U+" << std::hex << cp;
            ASSERT_EQ(display_after[cp].codepoint, display_before[cp].codepoint)
                << "U+" << std::hex << cp;
            ASSERT_EQ(display_after[cp].advance, display_before[cp].advance)
                << "U+" << std::hex << cp;
        }
    }
}

} // namespace
} // namespace vxr::ui
