#pragma once
// System fonts, found through fontconfig, for characters the embedded proportional font
// lacks. Nothing here runs while the screen shows only what the embedded font covers.

#include <span>
#include <string>
#include <vector>

namespace vxr::ui {

// Each face is a separate atlas source at every text size; a few cover every script
// fontconfig knows about.
inline constexpr std::size_t kMaxFallbackFaces = 8;

// A font file can be large (a CJK collection is ~20 MB) but it is mapped, so only the
// tables and glyphs read count in memory; anything beyond this is not a font we want.
inline constexpr std::size_t kMaxFallbackFileBytes = 64u << 20;

struct FallbackFace {
    std::string file;
    int index = 0;                       // face within a collection
    std::span<const unsigned char> data; // the mapped file, kept for the process
    std::vector<char32_t> code_points;   // what this face supplies, ascending
};

// Whether the embedded proportional font draws the code point itself.
bool embedded_text_font_has(char32_t code_point);

// Assigns each code point to the first face in fontconfig's order for sans-serif text that
// has a glyph for it. Code points no usable face covers are left out. Faces that are
// already in `known` (same file and index) get the code points appended there instead.
void find_fallback_faces(std::span<const char32_t> code_points, std::vector<FallbackFace>& known);

} // namespace vxr::ui
