#include "app/launcher_app.hpp"

#include <algorithm>

#include <utility>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vxr::app {

using platform::log_line;

namespace {

void apply_authenticated(LauncherApp& app, Authenticated& auth, EventFrom from) {
    const std::size_t len = auth.refresh_token ? auth.refresh_token->size() : 0;
    log_line(fmt::format("[AUTH] Authenticated event \u2014 refresh_token present: {} (len={})",
                         auth.refresh_token ? "true" : "false", len));
    app.auth_state = SignedIn{std::move(auth.display_name)};
    app.access_token = std::move(auth.access_token);
    if (!auth.refresh_token)
        log_line("[AUTH] No refresh_token in response \u2014 reconnect won't work this session");
    else if (app.effects.save_refresh_token)
        app.effects.save_refresh_token(*auth.refresh_token);
    app.login_open = false;
    app.password.clear();
    // A session restore that ends while the player's own request runs signs the player in,
    // but that request is still in flight.
    if (from == EventFrom::Request)
        app.request = next_request_state(app.request, RequestEvent::Answered);
}

// A client that did not start: the player stays signed in with the window up, reads why,
// and a repair run brings back what is missing before PLAY lights up again.
void report_launch_failure(LauncherApp& app, std::string message) {
    app.request = next_request_state(app.request, RequestEvent::ClientFailed);
    app.launch_failure =
        LaunchFailure{std::move(message), std::chrono::steady_clock::now() + kLaunchFailureShown};
    if (app.effects.start_repair_run)
        app.effects.start_repair_run();
}

void apply_game_ticket(LauncherApp& app, GameTicket& ticket) {
    if (!std::holds_alternative<TicketInFlight>(app.request)) {
        // The player signed out while the ticket was on its way.
        log_line("[LAUNCHER] Game ticket arrived after sign-out; not starting the client");
        app.request = next_request_state(app.request, RequestEvent::TicketDropped);
        return;
    }
    auto started = app.effects.launch_client ? app.effects.launch_client(ticket.ticket)
                                             : Result<Unit>(fail("Game client not found"));
    if (!started) {
        report_launch_failure(app, std::move(started).error());
        return;
    }
    // For good: no second request can start.
    app.request = next_request_state(app.request, RequestEvent::ClientStarted);
    if (app.effects.minimize_window)
        app.effects.minimize_window();
}

} // namespace

void handle_event(LauncherApp& app, WorkerEvent event, EventFrom from) {
    if (auto* auth = std::get_if<Authenticated>(&event)) {
        apply_authenticated(app, *auth, from);
        return;
    }
    if (from == EventFrom::SessionRestore)
        return; // a restore reports nothing else, and no request waits for it
    if (auto* error = std::get_if<ErrorEvent>(&event)) {
        // One request at a time, so this is the answer of the one that runs.
        const bool abandoned = std::holds_alternative<TicketAbandoned>(app.request);
        app.request = next_request_state(app.request, RequestEvent::Answered);
        if (abandoned)
            return; // the player signed out meanwhile: nothing to show
        app.auth_state = AuthError{std::move(error->message)};
    } else if (auto* ticket = std::get_if<GameTicket>(&event)) {
        apply_game_ticket(app, *ticket);
    }
}

void submit_email_sign_in(LauncherApp& app) {
    if (is_busy(app.request))
        return;
    if (app.email.empty() || app.password.empty()) {
        app.auth_state = AuthError{"Enter an email and password"};
        // The keyboard goes where the missing text belongs, so typing on just works.
        app.focus_request = app.email.empty() ? TextField::Email : TextField::Password;
        return;
    }
    app.request = next_request_state(app.request, RequestEvent::SignInStarted);
    app.auth_state = SigningIn{};
    if (app.effects.start_password_sign_in)
        app.effects.start_password_sign_in(app.event_tx.clone(), app.email, app.password);
}

void start_browser_sign_in(LauncherApp& app) {
    if (is_busy(app.request))
        return;
    app.request = next_request_state(app.request, RequestEvent::SignInStarted);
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
    app.request = next_request_state(app.request, RequestEvent::SignedOut);
}

bool play_enabled(const LauncherApp& app, const StatusSnapshot& status) {
    return std::holds_alternative<SignedIn>(app.auth_state) && status.ready;
}

void press_play(LauncherApp& app, const StatusSnapshot& status) {
    if (app.login_open || !play_enabled(app, status) || is_busy(app.request) || !app.access_token)
        return;
    app.request = next_request_state(app.request, RequestEvent::TicketRequested);
    app.launch_failure.reset();
    if (app.effects.start_game_ticket)
        app.effects.start_game_ticket(app.event_tx.clone(), *app.access_token);
}

std::string progress_caption(const LauncherApp& app, const StatusSnapshot& status) {
    if (std::holds_alternative<TicketInFlight>(app.request))
        return std::string(kStartingCaption);
    if (app.launch_failure)
        return app.launch_failure->message;
    if (update_paused(app, status))
        return "Paused";
    return status.status;
}

bool update_paused(const LauncherApp& app, const StatusSnapshot& status) {
    return !status.ready && app.transfer_gate && app.transfer_gate->paused();
}

namespace {

// The speed is measured over spans of at least this, and each span counts for this share.
constexpr auto kSpeedSpan = std::chrono::milliseconds(500);
constexpr double kSpeedWeight = 0.4;

} // namespace

void sample_transfer_speed(LauncherApp& app, std::chrono::steady_clock::time_point now) {
    if (!app.transfer_gate)
        return;
    const std::uint64_t bytes = app.transfer_gate->bytes_passed();
    TransferFigures& f = app.figures;
    if (f.sampled == std::chrono::steady_clock::time_point{} || bytes < f.bytes) {
        f = {now, bytes, 0};
        return;
    }
    const auto span = now - f.sampled;
    if (span < kSpeedSpan)
        return;
    const double rate =
        static_cast<double>(bytes - f.bytes) / std::chrono::duration<double>(span).count();
    f.bytes_per_second = f.bytes_per_second == 0 && rate > 0
                             ? rate
                             : kSpeedWeight * rate + (1 - kSpeedWeight) * f.bytes_per_second;
    f.sampled = now;
    f.bytes = bytes;
}

UpdateFigures update_figures(const LauncherApp& app, const StatusSnapshot& status) {
    UpdateFigures out;
    if (status.ready || status.download_bytes == 0 || !app.transfer_gate)
        return out;
    out.total = status.download_bytes;
    const std::uint64_t passed = app.transfer_gate->bytes_passed();
    out.done = std::min(out.total, passed - std::min(passed, status.download_gate_start));
    out.bytes_per_second = update_paused(app, status) ? 0 : app.figures.bytes_per_second;
    if (out.bytes_per_second > 0)
        out.seconds_left = static_cast<double>(out.total - out.done) / out.bytes_per_second;
    return out;
}

void expire_launch_failure(LauncherApp& app, const StatusSnapshot& status,
                           std::chrono::steady_clock::time_point now) {
    if (app.launch_failure && status.ready && now >= app.launch_failure->shown_until)
        app.launch_failure.reset();
}

} // namespace vxr::app
