#pragma once
// The panels of the screen. Each draws from the state and handles only what it owns; the
// frame's click dispatch lives in window_controls.

#include <optional>
#include <string_view>

#include <imgui.h>

#include "app/launcher_app.hpp"
#include "ui/colour.hpp"
#include "ui/window_controls.hpp"

namespace vxr::ui {

void draw_news_panel(app::LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw);
void draw_friends_panel(app::LauncherApp& app, ImDrawList* draw);
void draw_account_row(app::LauncherApp& app, const PointerFrame& pointer, ImDrawList* draw);
void draw_server_progress_play(app::LauncherApp& app, const app::StatusSnapshot& status,
                               const PointerFrame& pointer, ImDrawList* draw);
void draw_sign_in_dialog(app::LauncherApp& app, const PointerFrame& pointer, ImDrawList* draw);

// Geometry, kept apart from drawing.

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

} // namespace vxr::ui
