#include "app/launcher_app.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vxr::app {

using platform::log_line;

void handle_event(LauncherApp& app, WorkerEvent event) {
    if (auto* auth = std::get_if<Authenticated>(&event)) {
        const std::size_t len = auth->refresh_token ? auth->refresh_token->size() : 0;
        log_line(fmt::format("[AUTH] Authenticated event \u2014 refresh_token present: {} (len={})",
                             auth->refresh_token ? "true" : "false", len));
        app.auth_state = SignedIn{std::move(auth->display_name)};
        app.access_token = std::move(auth->access_token);
        if (!auth->refresh_token)
            log_line(
                "[AUTH] No refresh_token in response \u2014 reconnect won't work this session");
        else if (app.effects.save_refresh_token)
            app.effects.save_refresh_token(*auth->refresh_token);
        app.login_open = false;
        app.password.clear();
        app.busy = false;
    } else if (auto* error = std::get_if<ErrorEvent>(&event)) {
        app.auth_state = AuthError{std::move(error->message)};
        app.busy = false;
    } else if (auto* ticket = std::get_if<GameTicket>(&event)) {
        // `busy` stays set: a second ticket request can never start once a client is on
        // its way.
        if (app.effects.launch_client && app.effects.launch_client(ticket->ticket))
            app.client_running = true;
        if (app.effects.minimize_window)
            app.effects.minimize_window();
    }
}

void submit_email_sign_in(LauncherApp& app) {
    if (app.busy)
        return;
    if (app.email.empty() || app.password.empty()) {
        app.auth_state = AuthError{"Enter an email and password"};
        return;
    }
    app.busy = true;
    app.auth_state = SigningIn{};
    if (app.effects.start_password_sign_in)
        app.effects.start_password_sign_in(app.event_tx.clone(), app.email, app.password);
}

void start_browser_sign_in(LauncherApp& app) {
    if (app.busy)
        return;
    app.busy = true;
    app.auth_state = SigningIn{};
    if (app.effects.start_browser_sign_in)
        app.effects.start_browser_sign_in(app.event_tx.clone());
}

void sign_out(LauncherApp& app) {
    if (app.effects.clear_refresh_token)
        app.effects.clear_refresh_token();
    app.auth_state = SignedOut{};
    app.access_token.reset();
    app.account_menu_open = false;
}

void press_play(LauncherApp& app, const StatusSnapshot& status) {
    if (app.login_open || !std::holds_alternative<SignedIn>(app.auth_state) || !status.ready ||
        app.busy)
        return;
    if (!app.access_token)
        return;
    app.busy = true;
    if (app.effects.start_game_ticket)
        app.effects.start_game_ticket(app.event_tx.clone(), *app.access_token);
}

} // namespace vxr::app
