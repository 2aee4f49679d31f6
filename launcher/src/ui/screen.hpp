#pragma once
// The one screen, drawn each frame over the background art, and the frame's click.

#include "app/controls.hpp"
#include "app/launcher_app.hpp"

namespace vxr::ui {

// Reads this frame's pointer input from the toolkit.
app::PointerFrame pointer_frame();

// Draws the screen inside one borderless panel covering the window, then applies what the
// player asked for in this frame: the panels' requests, then the click's.
void draw_screen(app::LauncherApp& app, const app::StatusSnapshot& status,
                 app::WindowCommands& window);

} // namespace vxr::ui
