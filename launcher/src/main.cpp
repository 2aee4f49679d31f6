// Process start: hold the installation, or show the launcher that holds it; tidy up after a
// self-update, open the one borderless window and run the frame loop. The window glue is
// in glfw_window.hpp, putting frames on screen in presentation.hpp and the loop in
// frame_loop.hpp; what a frame shows and does is decided in the libraries.

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/leftover.hpp"
#include "deployment.hpp"
#include "embedded_vxr_assets.hpp"
#include "frame_loop.hpp"
#include "gl_textures.hpp"
#include "glfw_window.hpp"
#include "platform/install_dir.hpp"
#include "platform/install_lock.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/running_instance.hpp"
#include "presentation.hpp"
#include "ui/art.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"
#include "update/self_update.hpp"

namespace {

int fail_with(const std::string& error) {
    vxr::platform::log_line("Error: " + error);
    return 1;
}

// What a start does about the installation's lock.
enum class Holding {
    Held,        // this process holds it (or there is none to hold): go on
    ShownOther,  // the running launcher was asked to show its window: end
    HeldByOther, // a process without a window holds it: end, having said so
};

// One writer per installation: the lock, held until the process ends, is put in `held`.
// When another process holds it, this start only asks the running launcher to show its
// window; a holder without one (vxr-update) is said, and the start fails rather than end
// quietly with nothing on screen. A lock that cannot be had at all is said, and the launcher
// goes on without it.
Holding hold_installation(const std::filesystem::path& dir,
                          std::optional<vxr::platform::InstallLock>& held) {
    using namespace vxr;
    auto lock = platform::lock_installation(dir, platform::LockWait::NoWait);
    if (!lock) {
        platform::log_line("[LAUNCHER] Could not lock the installation directory: " + lock.error());
        return Holding::Held;
    }
    if (!*lock) {
        if (platform::ask_to_show(dir)) {
            platform::log_line("[LAUNCHER] Vexara Launcher is already running for this "
                               "installation; showing its window");
            return Holding::ShownOther;
        }
        platform::log_line("[LAUNCHER] The installation is in use by another program "
                           "(vxr-update, or a launcher without a window); not starting");
        return Holding::HeldByOther;
    }
    held = std::move(**lock);
    if (auto listening = platform::listen_for_show_requests(dir, glfw::request_show); !listening)
        platform::log_line("[LAUNCHER] A later start cannot show this window: " +
                           listening.error());
    return Holding::Held;
}

// A swap of the launcher that was cut short is finished first, and the new launcher then
// takes over this process (the lock is closed on exec; it takes it again). If it cannot
// start, this one goes on.
void finish_interrupted_swap(const std::filesystem::path& dir, char** argv) {
    using namespace vxr;
    auto finished = update::finish_launcher_swap(dir);
    if (!finished) {
        platform::log_line("[LAUNCHER] Could not finish the interrupted launcher update: " +
                           finished.error());
        return;
    }
    if (*finished != update::SwapFinish::Swapped)
        return;
    platform::log_line("[LAUNCHER] Finished the interrupted launcher update; starting it");
    const std::string launcher = (dir / "vxr-launcher").string();
    ::execv(launcher.c_str(), argv);
    platform::log_line("[LAUNCHER] Could not start the new launcher: " + platform::os_error(errno));
}

} // namespace

int main(int, char** argv) {
    using namespace vxr;

    // Before any thread starts: one allocation arena for all of them. The workers are few
    // and mostly wait; an arena of their own would keep what each one freed resident for the
    // life of the process.
    mallopt(M_ARENA_MAX, 1);

    // Before anything reads or writes a file, the log included: a second launcher on this
    // installation ends here, having changed nothing.
    const auto install_dir = platform::installation_dir();
    std::optional<platform::InstallLock> held;
    if (install_dir) {
        switch (hold_installation(*install_dir, held)) {
        case Holding::Held: break;
        case Holding::ShownOther: return 0;
        case Holding::HeldByOther: return 1;
        }
        if (held)
            finish_interrupted_swap(*install_dir, argv);
    }

    // Before anything else logs: a launcher started from the menu has no terminal.
    platform::start_log_file();

    // The art decodes on a worker while the window and its GL context are made.
    std::future<ui::ScreenImages> screen_art = ui::start_decoding_screen_art();

    if (install_dir)
        app::remove_leftover_launcher(*install_dir);

    auto icon = ui::decode_image(embedded::vxricon());
    if (!icon)
        platform::log_line("[LAUNCHER] Failed to decode vxricon.png for window icon: " +
                           icon.error());

    if (auto started = glfw::start_windowing(); !started)
        return fail_with(started.error());
    // The font atlas is built on a worker while the window and its GL context are made, at
    // the density the window is expected to have; if it has another, the atlas is built
    // again before the first frame is shown (see refresh_font_atlas).
    std::future<std::unique_ptr<ImFontAtlas>> fonts =
        std::async(std::launch::async, ui::build_font_atlas, glfw::expected_pixels_per_point());
    // What the window's callbacks share with the loop; the process ends without leaving
    // main, so it outlives the window.
    glfw::WindowState window_state;
    auto window = glfw::open_window(icon, window_state);
    if (!window)
        return fail_with(window.error());
    const std::unique_ptr<ImFontAtlas> font_atlas = fonts.get();
    ImGuiIO& io = glfw::start_toolkit(*window, font_atlas.get());
    ui::use_font_atlas(io);

    glfw::update_density(*window);
    ui::StartupHooks hooks;
    hooks.upload_texture = gl::upload_gl_texture;
    hooks.pixels_per_point = window_state.density.pixels_per_point;
    hooks.platform.minimize_window = [w = *window] { glfwIconifyWindow(w); };
    gl::start_renderer(io);
    std::unique_ptr<app::LauncherApp> launcher =
        ui::create_launcher_app(std::move(screen_art), hooks, deployment::compiled_deployment());
    ui::DialogArt dialog_art = ui::dialog_art(hooks);

    run_loop(*window, io, *launcher, dialog_art);

    // No orderly teardown: workers may still run, and the process exit ends them.
    std::fflush(stderr);
    std::_Exit(0);
}
