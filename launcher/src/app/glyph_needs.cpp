/*
 * Sorts the code points of drawn text into those the atlas holds, those still wanted and those no
 * rebuild can supply. note_text fills the wanted set, take_wanted empties it for the rebuild, and
 * settle files each answer, after which note_text passes that code point over.
 */
#include "app/glyph_needs.hpp"

#include "platform/utf8.hpp"

namespace vxr::app {

bool in_base_ranges(char32_t code_point) {
    for (const CodePointRange& r : kBaseGlyphRanges)
        if (code_point >= r.first && code_point <= r.last)
            return true;
    return false;
}

void note_text(GlyphNeeds& needs, std::string_view text) {
    while (!text.empty()) {
        // Most screen text is ASCII: skip it without decoding.
        if (static_cast<unsigned char>(text.front()) < 0x80) {
            text.remove_prefix(1);
            continue;
        }
        const platform::DecodedCodePoint d = platform::decode_one(text);
        text.remove_prefix(d.length);
        const char32_t cp = d.code_point;
        if (!d.well_formed || in_base_ranges(cp) || needs.held.contains(cp) ||
            needs.wanted.contains(cp) || needs.given_up.contains(cp))
            continue;
        // The three sets share one cap, so refused characters use it up as well.
        if (needs.held.size() + needs.wanted.size() + needs.given_up.size() >= kMaxExtraGlyphs)
            continue;
        if (cp > needs.highest)
            needs.given_up.insert(cp);
        else
            needs.wanted.insert(cp);
    }
}

std::vector<char32_t> take_wanted(GlyphNeeds& needs) {
    std::vector<char32_t> out(needs.wanted.begin(), needs.wanted.end());
    needs.wanted.clear();
    return out;
}

void settle(GlyphNeeds& needs, char32_t code_point, Supplied supplied) {
    // Text noted between take_wanted and this call can want the code point again; erasing it here
    // keeps it in one set only.
    needs.wanted.erase(code_point);
    if (supplied == Supplied::Yes)
        needs.held.insert(code_point);
    else
        needs.given_up.insert(code_point);
}

std::vector<CodePointRange> held_ranges(const GlyphNeeds& needs) {
    std::vector<CodePointRange> out;
    for (char32_t cp : needs.held) {
        // The set iterates in ascending order, so comparing with the last range is enough: 5, 6, 9
        // become 5-6 and 9-9.
        if (!out.empty() && out.back().last + 1 == cp)
            out.back().last = cp;
        else
            out.push_back({cp, cp});
    }
    return out;
}

} // namespace vxr::app
