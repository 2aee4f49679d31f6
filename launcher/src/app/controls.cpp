/*
 * Turns pointer input into window movement and requested actions, using fixed layout rectangles.
 * The sign-in dialog takes precedence over the update panel, and the panel over the main screen,
 * both for clicks and for where a drag may start. Clicks are first translated into a list of
 * actions without touching the state, then applied in order; a drag changes its own state directly
 * and persists across frames through the dragging flag and origin.
 */
#include "app/controls.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace vxr::app {

namespace {

// Where a press may not start a window drag: the dialog's controls while it is open, else
// the screen's controls and panels.
constexpr std::array<Rect, 5> kDialogDragExcluded = {
    layout::dialog::kCloseZone, layout::dialog::kEmailField, layout::dialog::kPasswordField,
    layout::dialog::kSignInButton, layout::dialog::kBrowserButton};
// These are the same rectangles as in kPanelZones below. A control added to only one of the lists
// would either start a drag when pressed or ignore its clicks.
constexpr std::array<Rect, 6> kPanelDragExcluded = {
    layout::update_panel::kCloseZone,    layout::update_panel::kPauseButton,
    layout::update_panel::kSlowerButton, layout::update_panel::kFasterButton,
    layout::update_panel::kRepairButton, layout::update_panel::kLogsButton};
constexpr std::array<Rect, 10> kScreenDragExcluded = {
    layout::kClose,      layout::kMinimize,     layout::kServerGlobal, layout::kServerTesting,
    layout::kSignButton, layout::kAccountField, layout::kPlayButton,   layout::kSettingsGear,
    layout::kNewsPanel,  layout::kFriendsPanel};

struct ServerZone {
    Action choose;
    Rect zone;
};
constexpr std::array<ServerZone, 2> kServerZones = {{
    {Action::ChooseGlobalServer, layout::kServerGlobal},
    {Action::ChooseTestServer, layout::kServerTesting},
}};

} // namespace

// The link's box is passed in because it comes from laid-out text rather than a layout constant.
bool opens_enrollment_page(const LauncherApp& app, const PointerFrame& pointer, Rect link) {
    return pointer.clicked && pointer.pos && link.contains(*pointer.pos) && !app.login_open;
}

bool in_drag_excluded_zone(const LauncherApp& app, Vec2 pos) {
    const auto inside = [pos](const Rect& zone) { return zone.contains(pos); };
    if (app.login_open)
        return std::ranges::any_of(kDialogDragExcluded, inside);
    if (app.update_panel_open)
        return std::ranges::any_of(kPanelDragExcluded, inside);
    return std::ranges::any_of(kScreenDragExcluded, inside);
}

// Called with each frame's input. The origin is recorded at the press and stays fixed until the
// next accepted press.
void handle_window_drag(LauncherApp& app, const PointerFrame& pointer, WindowCommands& window) {
    if (pointer.pos && pointer.any_pressed && !in_drag_excluded_zone(app, *pointer.pos)) {
        app.dragging = true;
        app.drag_origin = *pointer.pos;
    }
    // Tested after the press, so a press and release within one frame leave no drag running.
    if (pointer.any_released) {
        app.dragging = false;
        return;
    }
    // A drag survives frames without a pointer position; the window just does not move in them.
    if (!app.dragging || !pointer.pos)
        return;
    // The pointer is window-relative: moving the window by d brings it back to the
    // origin, so the window follows the pointer without updating the origin.
    Vec2 d{pointer.pos->x - app.drag_origin.x, pointer.pos->y - app.drag_origin.y};
    // With no offset there is nothing to move, so the window is neither queried nor repositioned.
    if (std::hypot(d.x, d.y) <= 0.0f)
        return;
    // With the origin at (100, 50) and the pointer at (110, 50), the window moves 10 to the right,
    // after which the pointer reads (100, 50) again. If the outer position is unknown, the window
    // stays put.
    if (auto outer = window.outer_position())
        window.set_outer_position({outer->x + d.x, outer->y + d.y});
}

namespace {

void click_dialog(const LauncherApp& app, Vec2 pos, Actions& out) {
    // Tested before the busy check, so the dialog can be closed while a request is in progress.
    if (layout::dialog::kCloseZone.contains(pos)) {
        out.push_back(Action::CloseSignInDialog);
        return;
    }
    // A request already under way blocks both ways of signing in, so a second click cannot start
    // another one.
    if (is_busy(app.request))
        return;
    if (layout::dialog::kSignInButton.contains(pos))
        out.push_back(Action::SubmitSignIn);
    else if (layout::dialog::kBrowserButton.contains(pos))
        out.push_back(Action::StartBrowserSignIn);
}

// Only a signed-in player has an account menu. Any click outside the field and the open menu asks
// to close it, which is harmless if it is closed already.
void click_account_field(const LauncherApp& app, Vec2 pos, Actions& out) {
    if (!std::holds_alternative<SignedIn>(app.auth_state))
        return;
    if (layout::kAccountField.contains(pos)) {
        out.push_back(Action::ToggleAccountMenu);
    } else if (app.account_menu_open && layout::kAccountDropdown.contains(pos)) {
        out.push_back(Action::SignOut); // which also closes the menu
    } else {
        out.push_back(Action::CloseAccountMenu);
    }
}

struct PanelZone {
    Action asked;
    Rect zone;
};
constexpr std::array<PanelZone, 6> kPanelZones = {{
    {Action::CloseUpdatePanel, layout::update_panel::kCloseZone},
    {Action::ToggleUpdatePause, layout::update_panel::kPauseButton},
    {Action::SlowerDownloads, layout::update_panel::kSlowerButton},
    {Action::FasterDownloads, layout::update_panel::kFasterButton},
    {Action::VerifyAndRepair, layout::update_panel::kRepairButton},
    {Action::OpenLogFolder, layout::update_panel::kLogsButton},
}};

} // namespace

// Decides from the state as it was before the click; none of the returned actions has run yet.
// Gear, close and minimize return alone, while the remaining screen controls add to the list, so
// one click can yield several actions.
Actions click_actions(const LauncherApp& app, Vec2 pos) {
    Actions out;
    if (app.login_open) {
        click_dialog(app, pos, out);
        return out;
    }
    // The panel is modal like the dialog: what lies under it takes no click.
    if (app.update_panel_open) {
        for (const PanelZone& control : kPanelZones)
            if (control.zone.contains(pos))
                out.push_back(control.asked);
        return out;
    }
    if (layout::kSettingsGear.contains(pos))
        return {Action::OpenUpdatePanel};
    if (layout::kClose.contains(pos))
        return {Action::CloseWindow};
    if (layout::kMinimize.contains(pos))
        return {Action::MinimizeWindow};
    for (const ServerZone& server : kServerZones)
        if (server.zone.contains(pos))
            out.push_back(server.choose);
    if (layout::kSignButton.contains(pos)) {
        // When signed in, this click also reaches the account field check below, which may append
        // a request to close the menu after SignOut.
        out.push_back(std::holds_alternative<SignedIn>(app.auth_state) ? Action::SignOut
                                                                       : Action::OpenSignInDialog);
    }
    if (layout::kPlayButton.contains(pos))
        out.push_back(Action::Play);
    // Comes last, so a click on PLAY with the account menu open first plays and then closes the
    // menu.
    click_account_field(app, pos, out);
    return out;
}

void apply_click(LauncherApp& app, Vec2 pos, const StatusSnapshot& status, WindowCommands& window) {
    // The list is complete before the first action runs, so a state change made by one action
    // cannot alter which others the click produced.
    for (Action action : click_actions(app, pos))
        apply_action(app, action, status, window);
}

} // namespace vxr::app
