/*
 * Finds installed fonts for characters that need a glyph from outside the embedded text font.
 * find_fallback_faces gets a sorted list from fontconfig, walks it from the best match and moves
 * characters out of a shrinking list into the first face that covers them. New files are mapped
 * and tried with FreeType before they are accepted. The FreeType library, the embedded face and
 * the mappings are kept in function-local statics and not released, so the data spans in
 * FallbackFace stay valid.
 */
#include "ui/font_fallback.hpp"

#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "embedded_vxr_assets.hpp"

namespace vxr::ui {

namespace {

// The initialiser runs once; if it fails, the null is remembered and open_face fails for every
// font.
FT_Library freetype() {
    static FT_Library library = [] {
        FT_Library l = nullptr;
        return FT_Init_FreeType(&l) == 0 ? l : nullptr;
    }();
    return library;
}

// A face over bytes that outlive it; null when FreeType cannot read them.
FT_Face open_face(std::span<const unsigned char> data, int index) {
    FT_Face face = nullptr;
    if (!freetype() || FT_New_Memory_Face(freetype(), data.data(),
                                          static_cast<FT_Long>(data.size()), index, &face) != 0)
        return nullptr;
    return face;
}

// Font files mapped read-only, once per path; the atlas reads them at every rebuild.
std::span<const unsigned char> map_file(const std::string& path) {
    static std::map<std::string, std::span<const unsigned char>> mapped;
    if (auto it = mapped.find(path); it != mapped.end())
        return it->second;
    std::span<const unsigned char> bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st {};
        // mmap rejects a length of zero, so an empty file is refused first. The upper limit is
        // inclusive.
        if (::fstat(fd, &st) == 0 && st.st_size > 0 &&
            static_cast<std::size_t>(st.st_size) <= kMaxFallbackFileBytes) {
            const auto size = static_cast<std::size_t>(st.st_size);
            // The mapping stays valid after the descriptor is closed below.
            void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED)
                bytes = {static_cast<const unsigned char*>(p), size};
        }
        ::close(fd);
    }
    // Failures are stored too, as an empty span, so a path that could not be mapped is not opened
    // again.
    mapped.emplace(path, bytes);
    return bytes;
}

// Formats the atlas builder reads; fontconfig also lists bitmap and Type 1 fonts.
bool usable_format(FcPattern* font) {
    FcBool scalable = FcFalse;
    if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable)
        return false;
    FcChar8* format = nullptr;
    if (FcPatternGetString(font, FC_FONTFORMAT, 0, &format) != FcResultMatch)
        return false;
    const std::string_view f = reinterpret_cast<const char*>(format);
    return f == "TrueType" || f == "CFF";
}

// The fonts fontconfig would use for sans-serif text with these characters, best first,
// each adding coverage to those before it. Null when fontconfig is unavailable.
FcFontSet* sorted_fonts(std::span<const char32_t> code_points) {
    static const bool ready = FcInit() == FcTrue;
    if (!ready)
        return nullptr;
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("sans-serif"));
    if (!pattern)
        return nullptr;
    FcCharSet* wanted = FcCharSetCreate();
    for (char32_t cp : code_points)
        FcCharSetAddChar(wanted, cp);
    // The pattern keeps its own reference to the set, so this function still has to destroy
    // wanted.
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    // FcFontSort expects a pattern already completed by both substitutions, so they come before
    // it.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    // The caller owns the returned set and frees it with FcFontSetDestroy.
    FcFontSet* set = FcFontSort(nullptr, pattern, FcTrue, nullptr, &result);
    FcCharSetDestroy(wanted);
    FcPatternDestroy(pattern);
    return set;
}

// The known face for this file and index, mapped and readable, or null.
FallbackFace* face_for(std::vector<FallbackFace>& known, const std::string& file, int index) {
    for (FallbackFace& f : known)
        if (f.file == file && f.index == index)
            return &f;
    // The limit stops new faces only; one already known was returned above and can still gain
    // characters.
    if (known.size() >= kMaxFallbackFaces)
        return nullptr;
    const std::span<const unsigned char> data = map_file(file);
    if (data.empty())
        return nullptr;
    FT_Face probe = open_face(data, index);
    if (!probe)
        return nullptr;
    FT_Done_Face(probe);
    known.push_back({file, index, data, {}});
    // The pointer holds until the vector next grows, so the caller must not keep it across another
    // call.
    return &known.back();
}

} // namespace

bool embedded_text_font_has(char32_t code_point) {
    static FT_Face face = open_face(embedded::text_font(), 0);
    // Glyph index 0 means the font has no glyph for the character.
    return face && FT_Get_Char_Index(face, code_point) != 0;
}

void find_fallback_faces(std::span<const char32_t> code_points, std::vector<FallbackFace>& known) {
    std::vector<char32_t> left(code_points.begin(), code_points.end());
    FcFontSet* set = left.empty() ? nullptr : sorted_fonts(left);
    if (!set)
        return;
    for (int i = 0; i < set->nfont && !left.empty(); ++i) {
        FcPattern* font = set->fonts[i];
        FcChar8* file = nullptr;
        int index = 0;
        FcCharSet* charset = nullptr;
        if (!usable_format(font) || FcPatternGetString(font, FC_FILE, 0, &file) != FcResultMatch ||
            FcPatternGetInteger(font, FC_INDEX, 0, &index) != FcResultMatch ||
            FcPatternGetCharSet(font, FC_CHARSET, 0, &charset) != FcResultMatch)
            continue;
        const auto covered = [charset](char32_t cp) { return FcCharSetHasChar(charset, cp); };
        // Tested before face_for, so a font with nothing to add is not mapped and takes none of
        // the limited places.
        if (std::none_of(left.begin(), left.end(), covered))
            continue;
        FallbackFace* face = face_for(known, reinterpret_cast<const char*>(file), index);
        if (!face)
            continue;
        // With A, B and C left and a face covering A and C, those two move to the face and B waits
        // for the next font. Inserting at upper_bound keeps code_points ascending, which the
        // binary search over it in the atlas code needs.
        std::erase_if(left, [&](char32_t cp) {
            if (!covered(cp))
                return false;
            face->code_points.insert(
                std::upper_bound(face->code_points.begin(), face->code_points.end(), cp), cp);
            return true;
        });
    }
    FcFontSetDestroy(set);
}

} // namespace vxr::ui
