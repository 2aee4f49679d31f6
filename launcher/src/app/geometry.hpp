#pragma once
// Geometry and text styles of the panels, kept apart from drawing so they are tested
// without a window.

#include <optional>
#include <string_view>

#include "app/colour.hpp"
#include "app/layout.hpp"

namespace vxr::app {

// The filled part of the progress bar; absent for 0, negative or NaN progress.
std::optional<Rect> progress_fill(Rect bar, float progress);

struct NewsStyle {
    float size;
    Rgba colour;
};
// Header ("==="), rule ("---") or body, from the line after its leading white space.
NewsStyle news_line_style(std::string_view line);

// The news thumb's rectangle for a scroll offset and the largest offset.
Rect news_thumb_rect(Rect news_panel, Rect news_slider, float scroll, float max_scroll);

// How far the news thumb can travel inside the panel.
float news_thumb_travel(Rect news_panel, Rect news_slider);

} // namespace vxr::app
