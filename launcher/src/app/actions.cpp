#include "app/actions.hpp"

namespace vxr::app {

void apply_action(LauncherApp& app, Action action, const StatusSnapshot& status,
                  WindowCommands& window) {
    switch (action) {
    case Action::CloseWindow:
        if (status.restart_required && app.effects.run_update_script)
            app.effects.run_update_script(app.install_dir);
        window.close();
        break;
    case Action::MinimizeWindow: window.minimize(); break;
    case Action::ChooseGlobalServer: app.server_choice = ServerChoice::Global; break;
    case Action::ChooseTestServer: app.server_choice = ServerChoice::Test; break;
    case Action::OpenSignInDialog:
        // Signed out, signing in or after an error: the dialog shows any message.
        app.login_open = true;
        app.focus_request = TextField::Email;
        break;
    case Action::CloseSignInDialog: app.login_open = false; break;
    case Action::ToggleAccountMenu: app.account_menu_open = !app.account_menu_open; break;
    case Action::CloseAccountMenu: app.account_menu_open = false; break;
    case Action::SignOut: sign_out(app); break;
    case Action::Play: press_play(app, status); break;
    case Action::SubmitSignIn: submit_email_sign_in(app); break;
    case Action::StartBrowserSignIn: start_browser_sign_in(app); break;
    case Action::OpenEnrollmentPage:
        if (app.effects.open_url)
            app.effects.open_url(app.endpoints.enrollment_url);
        break;
    case Action::MoveFocusToPassword: app.focus_request = TextField::Password; break;
    }
}

} // namespace vxr::app
