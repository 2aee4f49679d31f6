#include "app/create.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "account/browser_sign_in.hpp"
#include "account/game_ticket.hpp"
#include "account/password_sign_in.hpp"
#include "account/secret.hpp"
#include "account/session_restore.hpp"
#include "account/ticket_server.hpp"
#include "account/token_store.hpp"
#include "app/client_launch.hpp"
#include "app/settings_saver.hpp"
#include "platform/install_dir.hpp"
#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "update/self_update.hpp"
#include "update/update_worker.hpp"

namespace vxr::app {

namespace {

[[noreturn]] void exit_now(int status) {
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(status);
}

// One run of the update worker over the shared status. A run after the first starts from
// "not ready", so PLAY waits for its end.
// Its transfers pass the player's gate, which the worker's thread holds on to.
void start_update_run(const UpdateStatusHandle& status, const update::UpdateConfig& config,
                      const std::shared_ptr<update::TransferGate>& gate) {
    status->change([](StatusSnapshot& s) {
        s.ready = false;
        s.progress = 0.0f;
        s.download_bytes = 0;
    });
    platform::start_detached([status, config, gate] {
        update::WorkerOptions options;
        options.download.gate = gate.get();
        (void)update::run_update_worker(status, config, options);
    });
}

std::optional<std::filesystem::path> player_settings_path() {
    return settings_path(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME"));
}

// The real workers and platform calls behind the state's effects. Workers get copies of
// what they need and run detached; nothing waits for them.
Effects real_effects(const PlatformHooks& hooks, const Deployment& deployment,
                     const LauncherApp& app) {
    Effects effects;
    const account::Endpoints endpoints = app.endpoints;
    effects.start_password_sign_in = [endpoints](Sender tx, std::string email,
                                                 std::string password) {
        platform::start_detached([tx = std::move(tx), endpoints, email = std::move(email),
                                  password = std::move(password)]() mutable {
            account::password_sign_in(std::move(tx), endpoints, std::move(email),
                                      std::move(password), account::TokenStoreName{});
        });
    };
    effects.start_browser_sign_in = [endpoints](Sender tx) {
        platform::start_detached([tx = std::move(tx), endpoints]() mutable {
            account::browser_sign_in(std::move(tx), endpoints);
        });
    };
    effects.start_game_ticket = [endpoints](Sender tx, std::string access_token) {
        platform::start_detached(
            [tx = std::move(tx), endpoints, access_token = std::move(access_token)]() mutable {
                account::game_ticket_worker(std::move(tx), endpoints, std::move(access_token));
            });
    };
    effects.save_refresh_token = [](const std::string& token) {
        (void)account::save_refresh_token(token); // logged there; the session goes on
    };
    effects.clear_refresh_token = [] { account::clear_refresh_token(); };
    // Nothing to show if no browser starts: the player sees that nothing opened.
    effects.open_url = [](const std::string& url) { (void)platform::open_url(url); };
    effects.run_update_script = [](const std::filesystem::path& dir) {
        update::run_update_script(dir);
    };
    const LauncherApp* state = &app; // the state outlives every frame that launches
    effects.launch_client = [state,
                             server_value = deployment.server_value](const std::string& ticket) {
        return launch_client(plan_client_launch(state->install_dir, ticket,
                                                server_value(state->server_choice),
                                                state->refresh_port, state->refresh_secret));
    };
    // The player's "Verify and repair files" and the repair after a client that did not start
    // read every byte: damage that metadata cannot show is what they are asked to find.
    update::UpdateConfig repair_config = deployment.update;
    repair_config.verify = update::Verify::Everything;
    effects.start_repair_run = [status = app.update_status, config = std::move(repair_config),
                                gate = app.transfer_gate] {
        start_update_run(status, config, gate);
    };
    auto saver = std::make_shared<SettingsSaver>([](const Settings& settings) {
        const auto path = player_settings_path();
        if (!path)
            return;
        if (auto saved = save_settings(*path, settings); !saved)
            platform::log_line(fmt::format("[LAUNCHER] Could not save settings to {}: {}",
                                           path->string(), saved.error()));
    });
    effects.save_settings = [saver](const Settings& settings) { saver->save(settings); };
    effects.open_log_folder = [] {
        const auto log =
            platform::log_file_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
        if (log)
            (void)platform::open_url(log->parent_path().string());
    };
    effects.minimize_window = hooks.minimize_window;
    // A change of the settings made just before still reaches the disk.
    effects.exit_process = [saver](int status) {
        saver->finish();
        exit_now(status);
    };
    return effects;
}

void start_ticket_server(LauncherApp& app) {
    auto bound = account::bind_ticket_server();
    if (!bound) {
        platform::log_line(
            "[LAUNCHER] Could not bind local ticket-refresh server; reconnect will be unavailable");
        return;
    }
    const std::uint16_t port = bound->port;
    std::string secret = account::generate_refresh_secret();
    platform::log_line(fmt::format("[LAUNCHER-IPC] Ticket server listening on 127.0.0.1:{}", port));
    platform::start_detached([bound = std::move(*bound), secret,
                              endpoints = app.endpoints]() mutable {
        account::run_ticket_server(std::move(bound), secret, endpoints, account::TokenStoreName{});
    });
    app.refresh_port = port;
    app.refresh_secret = std::move(secret);
}

} // namespace

std::unique_ptr<LauncherApp> create_launcher_app(const Textures& textures,
                                                 const PlatformHooks& hooks,
                                                 const Deployment& deployment) {
    UpdateStatusHandle status = update::make_update_status();
    std::filesystem::path install_dir = ".";
    if (auto dir = platform::installation_dir())
        install_dir = *dir;

    // The player's limit holds from the first byte: read before the update check starts,
    // which starts before anything else is set up.
    auto app = std::make_unique<LauncherApp>(account::make_channel());
    if (const auto path = player_settings_path())
        app->settings = load_settings(*path);
    app->transfer_gate->set_limit(limit_bytes_per_second(app->settings.download_limit_mb_per_s));
    start_update_run(status, deployment.update, app->transfer_gate);

    app->textures = textures;
    app->update_status = status;
    app->install_dir = install_dir;
    app->endpoints = deployment.endpoints;

    if (auto token = account::load_refresh_token()) {
        platform::start_detached([tx = app->session_restore.tx.clone(), endpoints = app->endpoints,
                                  token = std::move(*token)]() mutable {
            account::restore_session(std::move(tx), endpoints, std::move(token),
                                     account::TokenStoreName{});
        });
    }
    start_ticket_server(*app);
    app->effects = real_effects(hooks, deployment, *app);
    return app;
}

} // namespace vxr::app
