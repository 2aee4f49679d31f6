#pragma once
// The panels of the screen. Each draws from the state and returns what the player asked
// for; the screen applies it (app/actions.hpp). A panel changes only what it owns as a view:
// the news scroll position, the text being typed, and the focus request it honours.

#include <optional>

#include <imgui.h>

#include "app/actions.hpp"
#include "app/controls.hpp"
#include "app/launcher_app.hpp"

namespace vxr::ui {

void draw_news_panel(app::LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw);
void draw_friends_panel(const app::LauncherApp& app, ImDrawList* draw);
// The "HERE" link of the signed-out prompt asks for the enrolment page.
std::optional<app::Action> draw_account_row(const app::LauncherApp& app,
                                            const app::PointerFrame& pointer, ImDrawList* draw);
void draw_server_progress_play(const app::LauncherApp& app, const app::StatusSnapshot& status,
                               const app::PointerFrame& pointer, ImDrawList* draw);
// Enter in a field asks to move on to the password or to submit.
std::optional<app::Action> draw_sign_in_dialog(app::LauncherApp& app,
                                               const app::PointerFrame& pointer, ImDrawList* draw);

} // namespace vxr::ui
