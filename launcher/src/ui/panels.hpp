#pragma once
// The panels of the screen. Each draws from the state and handles only what it owns; the
// frame's click dispatch lives in window_controls.

#include <imgui.h>

#include "app/controls.hpp"
#include "app/launcher_app.hpp"

namespace vxr::ui {

void draw_news_panel(app::LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw);
void draw_friends_panel(app::LauncherApp& app, ImDrawList* draw);
void draw_account_row(app::LauncherApp& app, const app::PointerFrame& pointer, ImDrawList* draw);
void draw_server_progress_play(app::LauncherApp& app, const app::StatusSnapshot& status,
                               const app::PointerFrame& pointer, ImDrawList* draw);
void draw_sign_in_dialog(app::LauncherApp& app, const app::PointerFrame& pointer, ImDrawList* draw);

} // namespace vxr::ui
