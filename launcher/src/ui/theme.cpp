/*
 * Measures and paints text, images and simple shapes on an ImGui draw list, converting the
 * application's points and colours on the way. Text is escaped before it is measured or painted,
 * so both see the same characters. The two functions that draw text also pass it to
 * require_glyphs, which measuring alone does not.
 */
#include "ui/theme.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "platform/utf8.hpp"

namespace vxr::ui {

ImU32 paint_colour(Rgba c) {
    // Fully transparent colours leave early, because the code below divides by alpha.
    if (c.a == 0)
        return 0;
    Rgba p = premultiply(c);
    auto un = [&](std::uint8_t v) {
        return static_cast<std::uint8_t>(std::min(255, (v * 255 + c.a / 2) / c.a));
    };
    return IM_COL32(un(p.r), un(p.g), un(p.b), c.a);
}

namespace {

Vec2 shown_size(Family family, float size, std::string_view shown) {
    ImFont* f = font(family, size);
    // The huge maximum width and zero wrap width give the text's natural, unwrapped extent.
    ImVec2 s = f->CalcTextSizeA(size, 1e9f, 0.0f, shown.data(), shown.data() + shown.size());
    return {s.x, s.y};
}

} // namespace

Vec2 text_size(Family family, float size, std::string_view text) {
    return shown_size(family, size, platform::escape_controls(text));
}

Rect paint_text(ImDrawList* draw, Vec2 at, Anchor anchor, Family family, float size, Rgba colour,
                std::string_view text) {
    const std::string shown = platform::escape_controls(text);
    require_glyphs(shown);
    Vec2 s = shown_size(family, size, shown);
    // Both anchors centre vertically: at y = 100, text 20 high starts at 90. LeftCenter keeps x as
    // the left edge.
    Vec2 top_left = anchor == Anchor::Center ? Vec2{at.x - s.x * 0.5f, at.y - s.y * 0.5f}
                                             : Vec2{at.x, at.y - s.y * 0.5f};
    // Whole points keep small text crisp.
    top_left = {std::round(top_left.x), std::round(top_left.y)};
    draw->AddText(font(family, size), size, im(top_left), paint_colour(colour), shown.data(),
                  shown.data() + shown.size());
    return {top_left, {top_left.x + s.x, top_left.y + s.y}};
}

void flow_text(std::string_view text) {
    const std::string shown = platform::escape_controls(text);
    require_glyphs(shown);
    ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
}

app::MeasureText measure(Family family, float size) {
    // Family and size are captured by value, so the returned function can outlive this call.
    return [family, size](std::string_view text) { return text_size(family, size, text).x; };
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

void draw_spinner(ImDrawList* draw, Vec2 centre, float radius, Rgba colour) {
    const float t = static_cast<float>(ImGui::GetTime());
    // The angle advances 6 radians a second, nearly one turn; the 4.2 radian arc leaves a gap that
    // makes the turning visible.
    const float start = t * 6.0f;
    draw->PathArcTo(im(centre), radius, start, start + 4.2f, 24);
    draw->PathStroke(paint_colour(colour), 0, 3.0f);
}

} // namespace vxr::ui
