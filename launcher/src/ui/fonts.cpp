// The font atlas: the embedded faces at every size the screen uses, rasterised at the
// window's pixel density, plus system fallbacks merged into the proportional family for
// the characters that text on screen needs and the embedded face lacks.

#include <imgui_freetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include "app/glyph_needs.hpp"
#include "embedded_vxr_assets.hpp"
#include "platform/memory.hpp"
#include "ui/font_fallback.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

// Every size the screen draws text at, in points.
constexpr std::array<float, 9> kProportionalSizes = {13, 14, 15, 16, 20, 22, 26, 34, 18};
constexpr std::array<float, 4> kTrajanSizes = {15, 24, 26, 30};

struct InstalledFont {
    Family family;
    float size; // points
    ImFont* font;
};

struct Atlas {
    float pixels_per_point = 1.0f;
    std::vector<InstalledFont> fonts;
    app::GlyphNeeds needs;
    std::vector<FallbackFace> fallbacks;
    // The builder reads glyph ranges when it builds, so they live as long as the atlas.
    std::vector<ImWchar> text_ranges;
    std::vector<std::vector<ImWchar>> fallback_ranges;
    ImFont* password = nullptr;
};

Atlas& atlas() {
    static Atlas a = [] {
        Atlas fresh;
        fresh.needs.highest = IM_UNICODE_CODEPOINT_MAX;
        return fresh;
    }();
    return a;
}

void append_range(std::vector<ImWchar>& out, char32_t first, char32_t last) {
    out.push_back(static_cast<ImWchar>(first));
    out.push_back(static_cast<ImWchar>(last));
}

// Base ranges plus what the atlas holds beyond them, zero-terminated.
std::vector<ImWchar> text_ranges(const app::GlyphNeeds& needs) {
    std::vector<ImWchar> out;
    for (const app::CodePointRange& r : app::kBaseGlyphRanges)
        append_range(out, r.first, r.last);
    for (const app::CodePointRange& r : app::held_ranges(needs))
        append_range(out, r.first, r.last);
    out.push_back(0);
    return out;
}

std::vector<ImWchar> face_ranges(const FallbackFace& face) {
    std::vector<ImWchar> out;
    for (char32_t cp : face.code_points)
        append_range(out, cp, cp);
    out.push_back(0);
    return out;
}

ImFont* add_font(ImFontAtlas& fonts, std::span<const unsigned char> data, int index, float pixels,
                 const ImWchar* ranges, bool merge) {
    ImFontConfig config;
    // The atlas copies font data it does not own, once per size: a CJK collection would
    // cost ~20 MB each time. Claiming it skips the copy; it is disowned again at once so
    // the atlas never frees bytes that live in the executable or in a mapped file.
    config.FontDataOwnedByAtlas = true;
    config.FontNo = index;
    config.MergeMode = merge;
    config.OversampleH = 2;
    config.OversampleV = 1;
    ImFont* font =
        fonts.AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                   static_cast<int>(data.size()), pixels, &config, ranges);
    fonts.ConfigData.back().FontDataOwnedByAtlas = false;
    return font;
}

// Clears the atlas and adds every font; building is left to the caller or the backend.
void add_fonts(ImFontAtlas& fonts) {
    Atlas& a = atlas();
    fonts.Clear();
    fonts.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    a.fonts.clear();
    a.text_ranges = text_ranges(a.needs);
    a.fallback_ranges.clear();
    for (const FallbackFace& face : a.fallbacks)
        a.fallback_ranges.push_back(face_ranges(face));

    const float ppp = a.pixels_per_point;
    const auto add_proportional = [&](float size) {
        ImFont* f =
            add_font(fonts, embedded::text_font(), 0, size * ppp, a.text_ranges.data(), false);
        // Earlier sources win in a merged font, so fallbacks only fill what is missing.
        for (std::size_t i = 0; i < a.fallbacks.size(); ++i)
            add_font(fonts, a.fallbacks[i].data, a.fallbacks[i].index, size * ppp,
                     a.fallback_ranges[i].data(), true);
        a.fonts.push_back({Family::Proportional, size, f});
    };
    // The first font added is the toolkit's default: proportional 15.
    add_proportional(15);
    for (float size : kProportionalSizes)
        if (size != 15)
            add_proportional(size);
    // The display family is its one font: what it lacks is drawn as the replacement mark.
    for (float size : kTrajanSizes)
        a.fonts.push_back({Family::Trajan, size,
                           add_font(fonts, embedded::display_font(), 0, size * ppp,
                                    a.text_ranges.data(), false)});
    // Latin-1 for the hint "Password", and the bullet that masks what is typed.
    static constexpr ImWchar kPasswordRanges[] = {0x0020, 0x00FF, 0x2022, 0x2022, 0};
    a.password = add_font(fonts, embedded::text_font(), 0, 15 * ppp, kPasswordRanges, false);
}

// Settles the wanted code points; true when the atlas gained any.
bool settle_wanted(Atlas& a) {
    const std::vector<char32_t> wanted = app::take_wanted(a.needs);
    if (wanted.empty())
        return false;
    const std::size_t held_before = a.needs.held.size();
    std::vector<char32_t> missing;
    for (char32_t cp : wanted) {
        if (embedded_text_font_has(cp))
            app::settle(a.needs, cp, app::Supplied::Yes);
        else
            missing.push_back(cp);
    }
    if (!missing.empty())
        find_fallback_faces(missing, a.fallbacks);
    for (char32_t cp : missing) {
        const bool supplied = std::any_of(a.fallbacks.begin(), a.fallbacks.end(), [cp](auto& f) {
            return std::binary_search(f.code_points.begin(), f.code_points.end(), cp);
        });
        app::settle(a.needs, cp, supplied ? app::Supplied::Yes : app::Supplied::No);
    }
    return a.needs.held.size() > held_before;
}

// Builds now so a face the builder cannot read costs its characters, not the atlas.
void build(ImFontAtlas& fonts) {
    Atlas& a = atlas();
    add_fonts(fonts);
    if (fonts.Build()) {
        shorten_lookup_tables(fonts);
        return;
    }
    for (const FallbackFace& face : a.fallbacks)
        for (char32_t cp : face.code_points) {
            a.needs.held.erase(cp);
            a.needs.given_up.insert(cp);
        }
    a.fallbacks.clear();
    add_fonts(fonts);
    (void)fonts.Build(); // the embedded faces alone always build
    shorten_lookup_tables(fonts);
}

} // namespace

void shorten_lookup_tables(ImFontAtlas& fonts) {
    for (ImFont* font : fonts.Fonts) {
        if (font->FallbackChar != IM_UNICODE_CODEPOINT_INVALID || !font->FallbackGlyph)
            continue;
        int highest = -1;
        for (const ImFontGlyph& g : font->Glyphs)
            if (g.Codepoint != IM_UNICODE_CODEPOINT_INVALID)
                highest = std::max(highest, static_cast<int>(g.Codepoint));
        const int size = highest + 1;
        if (size <= 0 || size >= font->IndexLookup.Size)
            continue;
        // Copied rather than resized: a resize keeps the whole allocation.
        ImVector<float> advances;
        advances.resize(size);
        std::copy_n(font->IndexAdvanceX.Data, size, advances.Data);
        font->IndexAdvanceX.swap(advances);
        ImVector<ImWchar> lookup;
        lookup.resize(size);
        std::copy_n(font->IndexLookup.Data, size, lookup.Data);
        font->IndexLookup.swap(lookup);
    }
}

std::unique_ptr<ImFontAtlas> build_font_atlas(float pixels_per_point) {
    atlas().pixels_per_point = pixels_per_point > 0 ? pixels_per_point : 1.0f;
    auto fonts = std::make_unique<ImFontAtlas>();
    build(*fonts);
    // Rasterised: the faces are read again only if the atlas is rebuilt, from the file.
    platform::release_executable_pages(embedded::display_font());
    platform::release_executable_pages(embedded::text_font());
    return fonts;
}

void use_font_atlas(ImGuiIO& io) {
    // Glyphs are rasterised in pixels; the toolkit's widgets measure in points.
    io.FontGlobalScale = 1.0f / atlas().pixels_per_point;
}

void require_glyphs(std::string_view text) {
    app::note_text(atlas().needs, text);
}

bool refresh_fonts(ImGuiIO& io, float pixels_per_point) {
    Atlas& a = atlas();
    const bool gained = settle_wanted(a);
    const bool rescaled = pixels_per_point > 0 && pixels_per_point != a.pixels_per_point;
    if (!gained && !rescaled)
        return false;
    if (rescaled)
        a.pixels_per_point = pixels_per_point;
    build(*io.Fonts);
    use_font_atlas(io);
    return true;
}

ImFont* password_font() {
    ImFont* f = atlas().password;
    if (!f)
        return font(Family::Proportional, 15);
    // A remap lives in the built lookup table, so it is made again after every build.
    constexpr ImWchar kMask = '*', kBullet = 0x2022;
    if (f->IndexLookup.Size > kBullet &&
        f->FindGlyphNoFallback(kMask) != f->FindGlyphNoFallback(kBullet))
        f->AddRemapChar(kMask, kBullet, true);
    return f;
}

ImFont* font(Family family, float size) {
    ImFont* best = nullptr;
    float best_diff = 1e9f;
    for (const auto& f : atlas().fonts) {
        if (f.family != family)
            continue;
        float diff = std::fabs(f.size - size);
        if (diff < best_diff) {
            best = f.font;
            best_diff = diff;
        }
    }
    return best ? best : ImGui::GetFont();
}

} // namespace vxr::ui
