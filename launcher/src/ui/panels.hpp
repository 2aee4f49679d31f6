#pragma once
// The panels of the screen, one file each, and the sign-in dialog. Each draws from the state
// and returns what the player asked for; the screen applies it (app/actions.hpp). A panel
// changes only what it owns as a view: the news scroll position, the text being typed, and
// the focus request it honours. Where things sit on the screen is app/layout.hpp's.

#include <optional>

#include <imgui.h>

#include "app/actions.hpp"
#include "app/controls.hpp"
#include "app/launcher_app.hpp"

namespace vxr::ui {

// news_panel.cpp
void draw_news_panel(app::LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw);
// friends_panel.cpp
void draw_friends_panel(const app::LauncherApp& app, ImDrawList* draw);
// account_panel.cpp: the "HERE" link of the signed-out prompt asks for the enrolment page.
std::optional<app::Action> draw_account_row(const app::LauncherApp& app,
                                            const app::PointerFrame& pointer, ImDrawList* draw);
// server_panel.cpp
void draw_server_panel(const app::LauncherApp& app, const app::PointerFrame& pointer,
                       ImDrawList* draw);
// progress_panel.cpp: the progress bar and PLAY.
void draw_progress_panel(const app::LauncherApp& app, const app::StatusSnapshot& status,
                         ImDrawList* draw);
// The frame of a box over the shaded screen: the dialog's art, its title and its cross.
struct ModalBox {
    app::Rect box;
    app::Vec2 title_at;
    const char* title;
    app::Rect close_zone;
    app::Rect cross;
};
void draw_modal_box(const app::LauncherApp& app, const app::PointerFrame& pointer, ImDrawList* draw,
                    const ModalBox& box);
// update_panel.cpp: the gear's panel; what it asks for comes from clicks and keys.
void draw_update_panel(const app::LauncherApp& app, const app::StatusSnapshot& status,
                       const app::PointerFrame& pointer, ImDrawList* draw);
// The outline of the control that has the keyboard, when it is not a text field.
void draw_focus_outline(const app::LauncherApp& app, ImDrawList* draw);
// sign_in_dialog.cpp: Enter in a field asks to move on to the password or to submit.
std::optional<app::Action> draw_sign_in_dialog(app::LauncherApp& app,
                                               const app::PointerFrame& pointer, ImDrawList* draw);

} // namespace vxr::ui
