/*
 * Carries out the player's requests: each action becomes a change to the launcher state, a call to
 * one of its effects, or a command to the window. The effects called directly here are optional
 * callbacks, tested first, so an unset one is skipped while the rest of its case still runs.
 * Pausing and the speed limit go through the transfer gate shared with the update worker's thread.
 */
#include "app/actions.hpp"

#include "app/keyboard.hpp"

namespace vxr::app {

namespace {

// A new limit takes effect in the transfers at once and is kept for the next start.
void change_download_limit(LauncherApp& app, std::optional<double> limit) {
    // The setting is stored before the save below, because save_settings receives the whole
    // settings object and would otherwise write the old limit.
    app.settings.download_limit_mb_per_s = limit;
    app.transfer_gate->set_limit(limit_bytes_per_second(limit));
    if (app.effects.save_settings)
        app.effects.save_settings(app.settings);
}

} // namespace

// The snapshot is fixed for the frame: when several actions are applied in a row, they all judge
// readiness by the same values, even if one of them starts a run.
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
        // The text field request and the keyboard focus move together so that both name the same
        // field.
        app.focus_request = TextField::Email;
        app.keyboard_focus = Control::EmailField;
        break;
    case Action::CloseSignInDialog:
        app.login_open = false;
        app.keyboard_focus.reset();
        break;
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
    case Action::MoveFocusToPassword:
        app.focus_request = TextField::Password;
        app.keyboard_focus = Control::PasswordField;
        break;
    case Action::OpenUpdatePanel:
        app.update_panel_open = true;
        // The open panel takes every click, so a menu left open beneath it could not be closed by
        // clicking.
        app.account_menu_open = false;
        app.keyboard_focus.reset();
        break;
    case Action::CloseUpdatePanel:
        app.update_panel_open = false;
        app.keyboard_focus.reset();
        break;
    case Action::ToggleUpdatePause:
        // Only a running update can be paused; a pause never outlives it (see VerifyAndRepair).
        if (app.transfer_gate->paused())
            app.transfer_gate->resume();
        else if (!status.ready)
            app.transfer_gate->pause();
        break;
    case Action::SlowerDownloads:
        change_download_limit(app, slower_limit(app.settings.download_limit_mb_per_s));
        break;
    case Action::FasterDownloads:
        change_download_limit(app, faster_limit(app.settings.download_limit_mb_per_s));
        break;
    case Action::VerifyAndRepair:
        // One run at a time: the running one already verifies what it fetched.
        if (status.ready && !status.restart_required && app.effects.start_repair_run) {
            // A gate still paused would hold up the new run's transfers, so it is reopened before
            // the run starts.
            app.transfer_gate->resume();
            app.effects.start_repair_run();
        }
        break;
    case Action::OpenLogFolder:
        if (app.effects.open_log_folder)
            app.effects.open_log_folder();
        break;
    }
}

} // namespace vxr::app
