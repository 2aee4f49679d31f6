#pragma once
// The one screen's fixed geometry: named rectangles in window points (origin top-left,
// 1280 x 720) that sit on the frames painted into the background art.

#include <array>
#include <string_view>

namespace vxr::app {

struct Vec2 {
    float x = 0, y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
    Vec2 min, max;
    friend bool operator==(const Rect&, const Rect&) = default;

    // Every edge counts as inside.
    bool contains(Vec2 p) const {
        return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y;
    }
    Vec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
    float width() const { return max.x - min.x; }
    float height() const { return max.y - min.y; }
    Rect shrink(float by) const { return {{min.x + by, min.y + by}, {max.x - by, max.y - by}}; }
};

constexpr Rect rect(float x0, float y0, float x1, float y1) {
    return {{x0, y0}, {x1, y1}};
}

inline constexpr float kWindowWidth = 1280.0f;
inline constexpr float kWindowHeight = 720.0f;

struct LayoutEntry {
    std::string_view name;
    Rect rect;
};

// Filled once, never changed.
using Layout = std::array<LayoutEntry, 19>;

Layout build_layout();

// The entry of that exact name; the zero rectangle for a name not in the table.
Rect rect_of(const Layout& layout, std::string_view name);

} // namespace vxr::app
