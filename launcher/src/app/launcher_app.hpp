#pragma once
// The application state: everything the window shows and every decision the player can
// take. Owned by the UI thread; workers never see it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "app/auth_state.hpp"
#include "app/deployment.hpp"
#include "app/layout.hpp"
#include "app/request_state.hpp"
#include "app/settings.hpp"
#include "platform/result.hpp"
#include "update/update_status.hpp"
#include "update/update_worker.hpp"

namespace vxr::app {

using account::Authenticated;
using account::ErrorEvent;
using account::GameTicket;
using account::Receiver;
using account::Sender;
using account::WorkerEvent;
using update::StatusSnapshot;
using update::UpdateStatusHandle;

// What the state asks of the outside world. The launcher fills these with the real
// workers and platform calls; tests record the calls instead.
struct Effects {
    std::function<void(Sender, std::string email, std::string password)> start_password_sign_in;
    std::function<void(Sender)> start_browser_sign_in;
    std::function<void(Sender, std::string access_token)> start_game_ticket;
    std::function<void(const std::string& token)> save_refresh_token;
    std::function<void()> clear_refresh_token;
    std::function<void(const std::string& url)> open_url;
    std::function<void(const std::filesystem::path& install_dir)> run_update_script;
    // Starts the game client; the error is the text the player reads when none started.
    std::function<Result<Unit>(const std::string& ticket)> launch_client;
    // Runs the update worker once more over the shared status: it verifies the installation
    // and fetches what is missing or damaged.
    std::function<void()> start_repair_run;
    // Keeps the player's settings for the next start.
    std::function<void(const Settings&)> save_settings;
    // Shows the folder of the log file in the desktop's file manager.
    std::function<void()> open_log_folder;
    std::function<void()> minimize_window;
    // Ends the process at once: no static destructor may race a running worker.
    std::function<void(int status)> exit_process;
};

enum class TextField { Email, Password };
enum class Control;

// How fast the running update fetches, measured from the transfer gate's count a few times a
// second and smoothed, so the figure and the time left do not jump with every piece.
struct TransferFigures {
    std::chrono::steady_clock::time_point sampled{};
    std::uint64_t bytes = 0;
    double bytes_per_second = 0;
};

// A client that did not start, shown in the progress caption while the repair run that
// follows it works, and long enough to be read.
struct LaunchFailure {
    std::string message;
    std::chrono::steady_clock::time_point shown_until;
};
inline constexpr auto kLaunchFailureShown = std::chrono::seconds(8);

// A texture on the GPU; `id` is what the painter takes.
struct Texture {
    void* id = nullptr;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct Textures {
    std::optional<Texture> bg, content_box, play_active, play_inactive, slider_news, slider_friends,
        button_normal, button_hover, button_pressed;
    std::optional<Texture> browser_glyph; // rasterised at its exact pixel size
};

struct LauncherApp {
    Textures textures;
    // The answers of the player's requests (`request`): a sign-in or a ticket.
    Sender event_tx;
    Receiver event_rx;
    // The start's session restore answers apart: no request waits for it, so its answer
    // must never end one that still runs.
    account::Channel session_restore = account::make_channel();
    AuthState auth_state = SignedOut{};
    std::filesystem::path install_dir = ".";
    std::string email;
    std::string password;
    std::optional<std::string> access_token;
    std::optional<std::string> refresh_secret;
    std::optional<std::uint16_t> refresh_port;
    std::optional<std::chrono::steady_clock::time_point> restart_deadline;
    UpdateStatusHandle update_status;
    Vec2 drag_origin{};
    bool dragging = false;
    ServerChoice server_choice = ServerChoice::Global;
    bool account_menu_open = false;
    bool login_open = false;
    // The dialog field that takes the keyboard in the next frame.
    std::optional<TextField> focus_request;
    // The control of the open dialog or panel that has the keyboard, outlined: Enter or Space
    // works it (app/keyboard.hpp).
    std::optional<Control> keyboard_focus;
    RequestState request = Idle{};
    // Shown while the repair run after a failed start works; it outlives the request, which
    // ended when the start failed.
    std::optional<LaunchFailure> launch_failure;
    float news_scroll = 0.0f;
    bool news_slider_dragging = false;
    // The update's panel, opened by the gear beside the progress bar.
    bool update_panel_open = false;
    // The pause and the speed limit every transfer of an update passes, shared with the
    // update worker.
    std::shared_ptr<update::TransferGate> transfer_gate = std::make_shared<update::TransferGate>();
    Settings settings;
    TransferFigures figures;

    account::Endpoints endpoints;
    Effects effects;

    explicit LauncherApp(account::Channel channel)
        : event_tx(std::move(channel.tx)), event_rx(std::move(channel.rx)) {}
};

// Who sent a worker message: the request in flight, or the start's session restore.
enum class EventFrom { Request, SessionRestore };

// Applies one worker message on the UI thread.
void handle_event(LauncherApp& app, WorkerEvent event, EventFrom from = EventFrom::Request);

// The player's own changes of the sign-in state.
void submit_email_sign_in(LauncherApp& app);
void start_browser_sign_in(LauncherApp& app);
void sign_out(LauncherApp& app);
// PLAY: honoured only when signed in, ready, not busy and the dialog is closed.
void press_play(LauncherApp& app, const StatusSnapshot& status);
bool play_enabled(const LauncherApp& app, const StatusSnapshot& status);

// The figures of the running update, for the panel: bytes fetched and to fetch, the speed,
// and the seconds left at that speed when it can be told.
struct UpdateFigures {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double bytes_per_second = 0;
    std::optional<double> seconds_left;
};
// Samples the gate's count; called every frame while the panel is open.
void sample_transfer_speed(LauncherApp& app, std::chrono::steady_clock::time_point now);
UpdateFigures update_figures(const LauncherApp& app, const StatusSnapshot& status);
// The running update is paused: the transfers wait for the player.
bool update_paused(const LauncherApp& app, const StatusSnapshot& status);

// The caption under the progress bar: what PLAY is doing, a failed launch, or the update
// worker's status.
inline constexpr std::string_view kStartingCaption = "Starting\u2026";
std::string progress_caption(const LauncherApp& app, const StatusSnapshot& status);
// Drops a launch failure once its repair run has ended and it has been shown long enough.
void expire_launch_failure(LauncherApp& app, const StatusSnapshot& status,
                           std::chrono::steady_clock::time_point now);

} // namespace vxr::app
