#include "app/controls.hpp"

#include <array>
#include <cmath>
#include <string_view>

namespace vxr::app {


Rect account_dropdown_rect(const Layout& layout) {
    Rect field = rect_of(layout, "account_field");
    return {{field.min.x, field.max.y + 4}, {field.max.x, field.max.y + 36}};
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

void click_dialog(LauncherApp& app, Vec2 pos) {
    if (dialog::kCloseZone.contains(pos)) {
        app.login_open = false;
        return;
    }
    if (app.busy)
        return;
    if (dialog::kSignInButton.contains(pos))
        submit_email_sign_in(app);
    else if (dialog::kBrowserButton.contains(pos))
        start_browser_sign_in(app);
}

void click_sign_button(LauncherApp& app) {
    if (std::holds_alternative<SignedIn>(app.auth_state)) {
        sign_out(app);
        app.account_menu_open = false;
    } else {
        // Signed out, signing in or after an error: the dialog shows any message.
        app.login_open = true;
        app.focus_email = true;
    }
}

void click_account_field(LauncherApp& app, Vec2 pos) {
    if (!std::holds_alternative<SignedIn>(app.auth_state))
        return;
    if (rect_of(app.layout, "account_field").contains(pos)) {
        app.account_menu_open = !app.account_menu_open;
    } else if (app.account_menu_open && account_dropdown_rect(app.layout).contains(pos)) {
        sign_out(app);
        app.account_menu_open = false;
    } else {
        app.account_menu_open = false;
    }
}

} // namespace

void apply_click(LauncherApp& app, Vec2 pos, bool ready, bool restart_required,
                 WindowCommands& window) {
    if (app.login_open) {
        click_dialog(app, pos);
        return;
    }
    if (rect_of(app.layout, "close").contains(pos)) {
        if (restart_required && app.effects.run_update_script)
            app.effects.run_update_script(app.install_dir);
        window.close();
        return;
    }
    if (rect_of(app.layout, "minimize").contains(pos)) {
        window.minimize();
        return;
    }
    if (rect_of(app.layout, "server_global").contains(pos))
        app.server_choice = ServerChoice::Global;
    if (rect_of(app.layout, "server_testing").contains(pos))
        app.server_choice = ServerChoice::Test;
    if (rect_of(app.layout, "sign_button").contains(pos))
        click_sign_button(app);
    if (rect_of(app.layout, "play_button").contains(pos))
        press_play(app, ready);
    click_account_field(app, pos);
}

} // namespace vxr::app
