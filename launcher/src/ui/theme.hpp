#pragma once
// Fonts and painter helpers shared by every panel.

#include <memory>
#include <string_view>

#include <imgui.h>

#include "app/colour.hpp"
#include "app/layout.hpp"
#include "app/text_fit.hpp"

namespace vxr::ui {

// The drawing code speaks the application's geometry.
using app::kWindowHeight;
using app::kWindowWidth;
using app::Rect;
using app::rect;
using app::Rgba;
using app::Vec2;

enum class Family { Proportional, Trajan };

// Builds the font atlas: the embedded proportional face and the "trajan" display face at
// every size the screen uses, rasterised at `pixels_per_point` so text stays sharp at any
// density while it is measured in points. Call once, before the toolkit's context exists
// (the toolkit counts its allocations in the context, so no other thread may use it
// meanwhile); it may run on a worker thread.
std::unique_ptr<ImFontAtlas> build_font_atlas(float pixels_per_point);

// Sets the toolkit up to draw with the atlas built above, which its context was made with.
void use_font_atlas(ImGuiIO& io);

// The toolkit indexes each font by code point up to the highest one it holds, and the
// replacement mark U+FFFD is always held: some 390 KB of tables per font, mostly empty. A
// code point past the end of the tables is drawn with the fallback glyph, which is U+FFFD's
// own; so after every build the tables stop after the highest other code point, and every
// character still finds the glyph and advance it had.
void shorten_lookup_tables(ImFontAtlas& fonts);

// Notes the characters of text about to be drawn that the atlas lacks. Until the atlas
// gains them between frames, they are drawn as the replacement mark.
void require_glyphs(std::string_view text);

// Between frames: rebuilds the atlas when drawn text needed characters that a font
// supplies, or when the pixel density changed. True when it was rebuilt, so the font
// texture must be uploaded again and the frame drawn again.
bool refresh_fonts(ImGuiIO& io, float pixels_per_point);

// The font of that family and size (the nearest installed size if the exact one is not).
ImFont* font(Family family, float size);

// Proportional 15 for the password field: the toolkit masks a password with the font's "*",
// which this font draws as a bullet "•".
ImFont* password_font();

// A colour in the painter's form: the look of the unmultiplied sRGB colour blended in
// linear light, expressed for the painter's straight-alpha blending.
ImU32 paint_colour(Rgba colour);

enum class Anchor { Center, LeftCenter };

// Text reaches the screen only through these three. Names, captions with file names,
// server messages and news come from outside and may hold control characters: they are
// drawn, and measured, as the visible escapes of `platform::escape_controls`, so they can
// break neither a line nor the layout.

// Paints text and returns its laid-out box.
Rect paint_text(ImDrawList* draw, Vec2 at, Anchor anchor, Family family, float size, Rgba colour,
                std::string_view text);
Vec2 text_size(Family family, float size, std::string_view text);
// A line of text in the toolkit's layout, wrapped at its current wrap position.
void flow_text(std::string_view text);
// The laid-out width of text in that family and size, for the rules that fit text to a frame.
app::MeasureText measure(Family family, float size);

void paint_image(ImDrawList* draw, void* texture, Rect target, Rgba tint = {255, 255, 255, 255});
void paint_line(ImDrawList* draw, Vec2 a, Vec2 b, float width, Rgba colour);
void fill_rect(ImDrawList* draw, Rect r, float rounding, Rgba colour);
void stroke_rect(ImDrawList* draw, Rect r, float rounding, float width, Rgba colour);
// A turning arc: a request on its way.
void draw_spinner(ImDrawList* draw, Vec2 centre, float radius, Rgba colour);

inline ImVec2 im(Vec2 v) {
    return {v.x, v.y};
}

} // namespace vxr::ui
