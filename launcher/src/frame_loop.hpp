#pragma once
// The frame loop: a frame, then a sleep until input or the time the frame asked for, until
// the window is closed. What a frame shows and does is decided in the libraries; the loop
// only feeds it and puts it on screen.

#include <imgui.h>

#include "app/launcher_app.hpp"
#include "glfw_window.hpp"
#include "ui/art.hpp"

namespace vxr {

// Runs frames in `window` until it is closed. `dialog_art` is loaded the first time the
// sign-in dialog shows (ui/art.hpp).
void run_loop(GLFWwindow* window, ImGuiIO& io, app::LauncherApp& launcher,
              ui::DialogArt& dialog_art);

} // namespace vxr
