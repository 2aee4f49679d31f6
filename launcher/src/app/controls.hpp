#pragma once
// Deciding, without drawing: which control a click hits, what it asks for, and how the
// borderless window follows a drag. The drawing code calls these with the frame's input.

#include <optional>

#include "app/actions.hpp"
#include "app/launcher_app.hpp"
#include "app/layout.hpp"

namespace vxr::app {

// This frame's pointer input, as the toolkit reported it.
struct PointerFrame {
    std::optional<Vec2> pos; // window-relative; absent when the toolkit knows none
    bool any_pressed = false;
    bool any_released = false;
    bool clicked = false; // a release without significant movement or delay
    bool primary_down = false;
};

// A click on the sign-up prompt's "HERE" link (its laid-out box) opens the enrollment page,
// but not while the sign-in dialog covers it.
bool opens_enrollment_page(const LauncherApp& app, const PointerFrame& pointer, Rect link);

// Where a press may not start a window drag.
bool in_drag_excluded_zone(const LauncherApp& app, Vec2 pos);

// Starts, continues and ends a window drag from this frame's pointer input.
void handle_window_drag(LauncherApp& app, const PointerFrame& pointer, WindowCommands& window);

// What a click at `pos` asks for: the window buttons, then the screen's controls, or only
// the dialog's zones while it is open.
Actions click_actions(const LauncherApp& app, Vec2 pos);

// Decides and applies a click with this frame's status snapshot.
void apply_click(LauncherApp& app, Vec2 pos, const StatusSnapshot& status, WindowCommands& window);

} // namespace vxr::app
