#pragma once
// The one screen, drawn each frame over the background art, and the frame's click.

#include "app/launcher_app.hpp"
#include "app/controls.hpp"

namespace vxr::ui {

// Reads this frame's pointer input from the toolkit.
app::PointerFrame pointer_frame();

// Draws the screen inside one borderless panel covering the window, then applies the
// frame's click.
void draw_screen(app::LauncherApp& app, const app::StatusSnapshot& status, app::WindowCommands& window);

} // namespace vxr::ui
