#pragma once
// Which characters the font atlas must hold. The atlas starts with the ranges that Latin
// text needs, so a Latin-only screen costs nothing more; text that is drawn notes the code
// points beyond them, and between frames the drawing code asks its fonts for those and
// rebuilds the atlas. The bookkeeping lives here, free of the toolkit, so it is tested
// without a window.

#include <array>
#include <cstddef>
#include <set>
#include <string_view>
#include <vector>

namespace vxr::app {

// News, display names and error texts come from outside: without a cap, hostile text could
// grow the atlas, its texture and the time of every rebuild without bound. A thousand
// distinct characters hold a long news page in Chinese.
inline constexpr std::size_t kMaxExtraGlyphs = 1024;

struct CodePointRange {
    char32_t first = 0, last = 0; // inclusive
    friend bool operator==(const CodePointRange&, const CodePointRange&) = default;
};

// Held from start-up: Latin-1, General Punctuation ("•", "—") and U+FFFD, which the
// toolkit draws for any character the atlas lacks.
inline constexpr std::array<CodePointRange, 3> kBaseGlyphRanges = {
    {{0x0020, 0x00FF}, {0x2000, 0x206F}, {0xFFFD, 0xFFFD}}};

struct GlyphNeeds {
    // The toolkit's atlas is indexed by 16-bit characters: beyond the Basic Multilingual
    // Plane nothing can be added.
    char32_t highest = 0xFFFF;
    std::set<char32_t> held;     // in the atlas beyond the base ranges
    std::set<char32_t> wanted;   // noted since the last rebuild
    std::set<char32_t> given_up; // no font supplies them: drawn as U+FFFD, never asked again
};

bool in_base_ranges(char32_t code_point);

// Notes each code point of the UTF-8 text that the atlas lacks and that was not given up.
// Code points above `highest` are given up at once, as they need no rebuild. Ill-formed
// bytes are drawn as U+FFFD, which the atlas holds, and are skipped. Once held,
// wanted and given-up code points together reach kMaxExtraGlyphs, further ones are left
// to the replacement mark unrecorded.
void note_text(GlyphNeeds& needs, std::string_view text);

// The wanted code points in ascending order; none are wanted afterwards. The caller settles
// each one.
std::vector<char32_t> take_wanted(GlyphNeeds& needs);

enum class Supplied { Yes, No };

// Records what the fonts said about a code point taken from `take_wanted`.
void settle(GlyphNeeds& needs, char32_t code_point, Supplied supplied);

// The held code points as ranges, adjacent ones merged, in ascending order.
std::vector<CodePointRange> held_ranges(const GlyphNeeds& needs);

} // namespace vxr::app
