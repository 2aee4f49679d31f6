/*
 * Turns bar and panel rectangles plus a progress or scroll value into the rectangles to draw, and
 * picks a text style from the marker that starts a news line. The functions keep no state, and
 * out-of-range progress or scroll is clamped to the ends.
 */
#include "app/geometry.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

namespace vxr::app {

std::optional<Rect> progress_fill(Rect bar, float progress) {
    if (!(progress > 0.0f)) // also false for NaN
        return std::nullopt;
    const float p = std::min(progress, 1.0f);
    // The insets follow the bar's size within limits: a 300 by 40 bar gets 5.4 and 2.4, so half
    // progress fills 144.6 of the 289.2 left between the insets.
    const float ix = std::clamp(bar.width() * 0.018f, 3.0f, 8.0f);
    const float iy = std::clamp(bar.height() * 0.06f, 2.0f, 6.0f);
    return Rect{{bar.min.x + ix, bar.min.y + iy},
                {bar.min.x + ix + p * (bar.width() - 2 * ix), bar.max.y - iy}};
}

NewsStyle news_line_style(std::string_view line) {
    // Skip leading white space, including the non-ASCII kinds.
    size_t i = 0;
    while (i < line.size()) {
        const platform::DecodedCodePoint next = platform::decode_one(line.substr(i));
        if (!next.well_formed || !platform::is_white_space(next.code_point))
            break;
        i += next.length;
    }
    std::string_view rest = line.substr(i);
    if (rest.starts_with("==="))
        return {15, {80, 40, 20, 255}};
    if (rest.starts_with("---"))
        return {13, {100, 60, 30, 255}};
    return {13, {50, 36, 24, 255}};
}

namespace {
// The thumb keeps this far from the panel's top and bottom edges.
constexpr float kThumbMargin = 14.0f;
} // namespace

float news_thumb_travel(Rect panel, Rect slider) {
    // Zero when the thumb is taller than the space between the margins, so it never moves upwards.
    return std::max(0.0f,
                    (panel.max.y - kThumbMargin) - (panel.min.y + kThumbMargin) - slider.height());
}

Rect news_thumb_rect(Rect panel, Rect slider, float scroll, float max_scroll) {
    const float top = panel.min.y + kThumbMargin;
    const float h = slider.height();
    const float travel = news_thumb_travel(panel, slider);
    // Content that fits has no scroll range; the test avoids dividing by zero and leaves the thumb
    // at the top.
    float f = max_scroll > 0 ? std::clamp(scroll / max_scroll, 0.0f, 1.0f) : 0.0f;
    return {{slider.min.x, top + f * travel}, {slider.max.x, top + f * travel + h}};
}

} // namespace vxr::app
