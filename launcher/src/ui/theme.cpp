#include "ui/theme.hpp"

#include <imgui_freetype.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "embedded_vxr_assets.hpp"

namespace vxr::ui {

namespace {

// Every size the screen draws text at.
constexpr std::array<float, 9> kProportionalSizes = {13, 14, 15, 16, 20, 22, 26, 34, 18};
constexpr std::array<float, 4> kTrajanSizes = {15, 24, 26, 30};

// Latin-1, General Punctuation ("•", "—") and the replacement character.
constexpr ImWchar kGlyphRanges[] = {0x0020, 0x00FF, 0x2000, 0x206F, 0xFFFD, 0xFFFD, 0};

struct InstalledFont {
    Family family;
    float size;
    ImFont* font;
};
std::vector<InstalledFont>& installed() {
    static std::vector<InstalledFont> fonts;
    return fonts;
}

ImFont* add_font(ImGuiIO& io, std::span<const unsigned char> data, float size) {
    ImFontConfig config;
    config.FontDataOwnedByAtlas = false; // the bytes live in the executable
    config.OversampleH = 2;
    config.OversampleV = 1;
    return io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(data.data()),
                                          static_cast<int>(data.size()), size, &config,
                                          kGlyphRanges);
}

} // namespace

void install_fonts(ImGuiIO& io) {
    io.Fonts->FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    auto& fonts = installed();
    fonts.clear();
    // The first font added is the toolkit's default: proportional 15.
    fonts.push_back({Family::Proportional, 15, add_font(io, embedded::text_font(), 15)});
    for (float size : kProportionalSizes)
        if (size != 15)
            fonts.push_back(
                {Family::Proportional, size, add_font(io, embedded::text_font(), size)});
    for (float size : kTrajanSizes)
        fonts.push_back({Family::Trajan, size, add_font(io, embedded::display_font(), size)});
}

ImFont* font(Family family, float size) {
    ImFont* best = nullptr;
    float best_diff = 1e9f;
    for (const auto& f : installed()) {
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

ImU32 paint_colour(Rgba c) {
    if (c.a == 0)
        return 0;
    Rgba p = premultiply(c);
    auto un = [&](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::min(255, (v * 255 + c.a / 2) / c.a));
    };
    return IM_COL32(un(p.r), un(p.g), un(p.b), c.a);
}

Vec2 text_size(Family family, float size, std::string_view text) {
    ImFont* f = font(family, size);
    ImVec2 s = f->CalcTextSizeA(size, 1e9f, 0.0f, text.data(), text.data() + text.size());
    return {s.x, s.y};
}

Rect paint_text(ImDrawList* draw, Vec2 at, Anchor anchor, Family family, float size, Rgba colour,
                std::string_view text) {
    Vec2 s = text_size(family, size, text);
    Vec2 top_left = anchor == Anchor::Center ? Vec2{at.x - s.x * 0.5f, at.y - s.y * 0.5f}
                                             : Vec2{at.x, at.y - s.y * 0.5f};
    // Whole points keep small text crisp.
    top_left = {std::round(top_left.x), std::round(top_left.y)};
    draw->AddText(font(family, size), size, im(top_left), paint_colour(colour), text.data(),
                  text.data() + text.size());
    return {top_left, {top_left.x + s.x, top_left.y + s.y}};
}

void paint_image(ImDrawList* draw, void* texture, Rect target, Rgba tint) {
    draw->AddImage(reinterpret_cast<ImTextureID>(texture), im(target.min), im(target.max),
                   ImVec2(0, 0), ImVec2(1, 1), paint_colour(tint));
}

void paint_line(ImDrawList* draw, Vec2 a, Vec2 b, float width, Rgba colour) {
    draw->AddLine(im(a), im(b), paint_colour(colour), width);
}

void fill_rect(ImDrawList* draw, Rect r, float rounding, Rgba colour) {
    draw->AddRectFilled(im(r.min), im(r.max), paint_colour(colour), rounding);
}

void stroke_rect(ImDrawList* draw, Rect r, float rounding, float width, Rgba colour) {
    draw->AddRect(im(r.min), im(r.max), paint_colour(colour), rounding, 0, width);
}

} // namespace vxr::ui
