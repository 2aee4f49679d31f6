#include "app/controls.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace vxr::app {

Rect account_dropdown_rect(const Layout& layout) {
    Rect field = rect_of(layout, "account_field");
    return {{field.min.x, field.max.y + 4}, {field.max.x, field.max.y + 36}};
}

bool opens_enrollment_page(const LauncherApp& app, const PointerFrame& pointer, Rect link) {
    return pointer.clicked && pointer.pos && link.contains(*pointer.pos) && !app.login_open;
}

bool in_drag_excluded_zone(const LauncherApp& app, Vec2 pos) {
    if (app.login_open) {
        for (const Rect& zone : {dialog::kCloseZone, dialog::kEmailField, dialog::kPasswordField,
                                 dialog::kSignInButton, dialog::kBrowserButton})
            if (zone.contains(pos))
                return true;
        return false;
    }
    static constexpr std::array<std::string_view, 10> kExcluded = {
        "close",         "minimize",    "server_global", "server_testing", "sign_button",
        "account_field", "play_button", "settings_gear", "news_panel",     "friends_panel"};
    for (auto name : kExcluded)
        if (rect_of(app.layout, name).contains(pos))
            return true;
    return false;
}

void handle_window_drag(LauncherApp& app, const PointerFrame& pointer, WindowCommands& window) {
    if (pointer.pos && pointer.any_pressed && !in_drag_excluded_zone(app, *pointer.pos)) {
        app.dragging = true;
        app.drag_origin = *pointer.pos;
    }
    if (pointer.any_released) {
        app.dragging = false;
        return;
    }
    if (!app.dragging || !pointer.pos)
        return;
    // The pointer is window-relative: moving the window by d brings it back to the
    // origin, so the window follows the pointer without updating the origin.
    Vec2 d{pointer.pos->x - app.drag_origin.x, pointer.pos->y - app.drag_origin.y};
    if (std::hypot(d.x, d.y) <= 0.0f)
        return;
    if (auto outer = window.outer_position())
        window.set_outer_position({outer->x + d.x, outer->y + d.y});
}

namespace {

void click_dialog(const LauncherApp& app, Vec2 pos, Actions& out) {
    if (dialog::kCloseZone.contains(pos)) {
        out.push_back(Action::CloseSignInDialog);
        return;
    }
    if (app.busy)
        return;
    if (dialog::kSignInButton.contains(pos))
        out.push_back(Action::SubmitSignIn);
    else if (dialog::kBrowserButton.contains(pos))
        out.push_back(Action::StartBrowserSignIn);
}

void click_account_field(const LauncherApp& app, Vec2 pos, Actions& out) {
    if (!std::holds_alternative<SignedIn>(app.auth_state))
        return;
    if (rect_of(app.layout, "account_field").contains(pos)) {
        out.push_back(Action::ToggleAccountMenu);
    } else if (app.account_menu_open && account_dropdown_rect(app.layout).contains(pos)) {
        out.push_back(Action::SignOut); // which also closes the menu
    } else {
        out.push_back(Action::CloseAccountMenu);
    }
}

} // namespace

Actions click_actions(const LauncherApp& app, Vec2 pos) {
    Actions out;
    if (app.login_open) {
        click_dialog(app, pos, out);
        return out;
    }
    const auto hit = [&](std::string_view name) { return rect_of(app.layout, name).contains(pos); };
    if (hit("close"))
        return {Action::CloseWindow};
    if (hit("minimize"))
        return {Action::MinimizeWindow};
    if (hit("server_global"))
        out.push_back(Action::ChooseGlobalServer);
    if (hit("server_testing"))
        out.push_back(Action::ChooseTestServer);
    if (hit("sign_button")) {
        out.push_back(std::holds_alternative<SignedIn>(app.auth_state) ? Action::SignOut
                                                                       : Action::OpenSignInDialog);
    }
    if (hit("play_button"))
        out.push_back(Action::Play);
    click_account_field(app, pos, out);
    return out;
}

void apply_click(LauncherApp& app, Vec2 pos, const StatusSnapshot& status, WindowCommands& window) {
    for (Action action : click_actions(app, pos))
        apply_action(app, action, status, window);
}

} // namespace vxr::app
