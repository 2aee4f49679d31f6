// Process start: hold the installation, or show the launcher that holds it; tidy up after a
// self-update, open the one borderless window and run the frame loop. This file is the
// window glue: it talks to GLFW, OpenGL and the toolkit's backends, queues input for the
// frames (app/input_queue.hpp), opens the panel that covers the window, presents the screen
// in points at any pixel density, rebuilds the font atlas when text needs new characters
// and skips painting frames identical to the one on screen. What a frame shows and does is
// decided in the libraries.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "app/frame.hpp"
#include "app/input_queue.hpp"
#include "app/leftover.hpp"
#include "deployment.hpp"
#include "embedded_vxr_assets.hpp"
#include "first_frame_mark.hpp"
#include "gl_textures.hpp"
#include "platform/install_dir.hpp"
#include "platform/install_lock.hpp"
#include "platform/log.hpp"
#include "platform/running_instance.hpp"
#include "ui/art.hpp"
#include "ui/screen.hpp"
#include "ui/startup.hpp"
#include "ui/theme.hpp"
#include "update/self_update.hpp"

namespace {

std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error =
        fmt::format("{} (GLFW error {:#x})", description ? description : "unknown", code);
}

// The screen is laid out in points, 1280 x 720 at any pixel density. GLFW measures the
// window and the pointer in screen units, which on X11 are pixels, and the framebuffer in
// pixels; both ratios are read from the window itself, so they hold whatever size the
// content scale gave it.
struct Density {
    float units_per_point = 1.0f;  // window position and size, pointer
    float pixels_per_point = 1.0f; // framebuffer
};

Density g_density;

// Keeps the last known density while the window reports no size (iconified).
void update_density(GLFWwindow* window) {
    int w = 0, h = 0, fb_w = 0, fb_h = 0;
    glfwGetWindowSize(window, &w, &h);
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    if (w > 0)
        g_density.units_per_point = static_cast<float>(w) / vxr::app::kWindowWidth;
    if (fb_w > 0)
        g_density.pixels_per_point = static_cast<float>(fb_w) / vxr::app::kWindowWidth;
}

// The monitor's content scale changed: keep the window 1280 x 720 points. The fonts follow
// at the end of the frame, when the framebuffer has its new size.
void on_content_scale(GLFWwindow* window, float x_scale, float y_scale) {
    glfwSetWindowSize(window, static_cast<int>(std::lround(vxr::app::kWindowWidth * x_scale)),
                      static_cast<int>(std::lround(vxr::app::kWindowHeight * y_scale)));
}

// Window dragging works in points; GLFW places the window in screen units.
class GlfwWindowCommands final : public vxr::app::WindowCommands {
  public:
    explicit GlfwWindowCommands(GLFWwindow* window) : window_(window) {}
    void close() override { glfwSetWindowShouldClose(window_, GLFW_TRUE); }
    void minimize() override { glfwIconifyWindow(window_); }
    std::optional<vxr::app::Vec2> outer_position() override {
        int x = 0, y = 0;
        glfwGetWindowPos(window_, &x, &y);
        const float units = g_density.units_per_point;
        return vxr::app::Vec2{static_cast<float>(x) / units, static_cast<float>(y) / units};
    }
    void set_outer_position(vxr::app::Vec2 pos) override {
        const float units = g_density.units_per_point;
        glfwSetWindowPos(window_, static_cast<int>(std::lround(pos.x * units)),
                         static_cast<int>(std::lround(pos.y * units)));
    }

  private:
    GLFWwindow* window_;
};

// A fingerprint of what a frame would paint. Most idle frames paint exactly what is already
// on screen; skipping their rasterisation keeps an idle launcher nearly free on software
// renderers.
std::uint64_t fingerprint(const ImDrawData* data) {
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* bytes, size_t n) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 1099511628211ull;
    };
    mix(&data->DisplaySize, sizeof data->DisplaySize);
    mix(&data->FramebufferScale, sizeof data->FramebufferScale);
    for (int i = 0; i < data->CmdListsCount; ++i) {
        const ImDrawList* list = data->CmdLists[i];
        mix(list->VtxBuffer.Data, static_cast<size_t>(list->VtxBuffer.size_in_bytes()));
        mix(list->IdxBuffer.Data, static_cast<size_t>(list->IdxBuffer.size_in_bytes()));
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            mix(&cmd.ClipRect, sizeof cmd.ClipRect);
            mix(&cmd.TextureId, sizeof cmd.TextureId);
            mix(&cmd.VtxOffset, sizeof cmd.VtxOffset);
            mix(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            mix(&cmd.ElemCount, sizeof cmd.ElemCount);
        }
    }
    return h;
}

bool g_needs_repaint = true;

// A later start on this installation asked for the window (platform/running_instance.hpp).
// Set on the listener's thread, which wakes the loop once the windowing system is up.
std::atomic<bool> g_show_requested{false};
std::atomic<bool> g_windowing_up{false};

void request_show() {
    g_show_requested = true;
    if (g_windowing_up)
        glfwPostEmptyEvent();
}

// Restores the window if it is minimised and asks the window manager to give it the focus,
// which also raises it.
void show_if_asked(GLFWwindow* window) {
    if (!g_show_requested.exchange(false))
        return;
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED))
        glfwRestoreWindow(window);
    glfwFocusWindow(window);
}

// Input waits here until a frame can take it; see app/input_queue.hpp.
vxr::app::InputQueue g_input;

void queue_key(GLFWwindow*, int key, int scancode, int action, int mods) {
    // The scan code is not used by the toolkit's backend.
    (void)scancode;
    const bool moves_focus =
        action == GLFW_PRESS &&
        (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER || key == GLFW_KEY_TAB);
    g_input.push({.kind = vxr::app::InputEvent::Kind::Key,
                  .code = key,
                  .action = action,
                  .mods = mods,
                  .may_move_focus = moves_focus});
}

void queue_char(GLFWwindow*, unsigned codepoint) {
    g_input.push({.kind = vxr::app::InputEvent::Kind::Char, .codepoint = codepoint});
}

void queue_mouse_button(GLFWwindow*, int button, int action, int mods) {
    g_input.push({.kind = vxr::app::InputEvent::Kind::MouseButton,
                  .code = button,
                  .action = action,
                  .mods = mods,
                  .may_move_focus = true});
}

void queue_scroll(GLFWwindow*, double dx, double dy) {
    g_input.push({.kind = vxr::app::InputEvent::Kind::Scroll, .dx = dx, .dy = dy});
}

// Hands this frame's share of the queued input to the toolkit's backend.
void deliver_frame_input(GLFWwindow* window) {
    using Kind = vxr::app::InputEvent::Kind;
    for (const vxr::app::InputEvent& e : g_input.take_frame()) {
        switch (e.kind) {
        case Kind::Key: ImGui_ImplGlfw_KeyCallback(window, e.code, 0, e.action, e.mods); break;
        case Kind::Char: ImGui_ImplGlfw_CharCallback(window, e.codepoint); break;
        case Kind::MouseButton:
            ImGui_ImplGlfw_MouseButtonCallback(window, e.code, e.action, e.mods);
            break;
        case Kind::Scroll: ImGui_ImplGlfw_ScrollCallback(window, e.dx, e.dy); break;
        }
    }
}

void install_input_callbacks(GLFWwindow* window) {
    glfwSetKeyCallback(window, queue_key);
    glfwSetCharCallback(window, queue_char);
    glfwSetMouseButtonCallback(window, queue_mouse_button);
    glfwSetScrollCallback(window, queue_scroll);
    // Focus and hover changes are states, not events: they go straight through.
    glfwSetWindowFocusCallback(window, ImGui_ImplGlfw_WindowFocusCallback);
    glfwSetCursorEnterCallback(window, ImGui_ImplGlfw_CursorEnterCallback);
}

int fail_with(const std::string& error) {
    vxr::platform::log_line("Error: " + error);
    return 1;
}

// Loaded the first time the sign-in dialog shows; see ui/art.hpp.
vxr::ui::DialogArt g_dialog_art;

// One frame inside a panel that covers the whole window with an empty frame.
vxr::app::NextFrame run_frame(vxr::app::LauncherApp& app, GlfwWindowCommands& window) {
    using namespace vxr;
    app::FrameStart start = app::begin_frame(app, app::Clock::now());
    if (!start.draw)
        return start.next_frame;
    if (app.login_open)
        ui::load_dialog_art(g_dialog_art, app.textures);

    app::handle_window_drag(app, ui::pointer_frame(), window);

    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(app::kWindowWidth, app::kWindowHeight));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
    ImGui::Begin("screen", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::PopStyleVar(3);
    ui::draw_screen(app, start.snapshot, window);
    ImGui::End();
    return app::end_frame(app, start.next_frame);
}

// Connects to the display; the error is what to report when there is none.
vxr::Result<vxr::Unit> start_windowing() {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit())
        return vxr::fail(g_glfw_error.empty() ? "could not initialise the windowing system"
                                              : g_glfw_error);
    return vxr::Unit{};
}

// The pixel density the window will have: its size is 1280 x 720 points times the primary
// monitor's content scale, rounded down as GLFW does.
float expected_pixels_per_point() {
    float x_scale = 1.0f, y_scale = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x_scale, &y_scale);
    const int width = static_cast<int>(vxr::app::kWindowWidth * x_scale);
    return width > 0 ? static_cast<float>(width) / vxr::app::kWindowWidth : 1.0f;
}

// The borderless, fixed-size window, centred on the primary monitor, with its icon. The
// error is what to report when there is none.
vxr::Result<GLFWwindow*> open_window(vxr::Result<vxr::ui::Image>& icon) {
    using vxr::app::kWindowHeight;
    using vxr::app::kWindowWidth;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    // 1280 x 720 points: the size is multiplied by the monitor's content scale.
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_TRUE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    // WM_CLASS: the class is the desktop entry's name (and its StartupWMClass), so docks and
    // task switchers put the window under the menu entry and its icon.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, "vexara-launcher");
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, "vxr-launcher");

    GLFWwindow* window =
        glfwCreateWindow(static_cast<int>(kWindowWidth), static_cast<int>(kWindowHeight),
                         "Vexara Launcher", nullptr, nullptr);
    if (!window) {
        std::string error = g_glfw_error.empty() ? "could not create the window" : g_glfw_error;
        glfwTerminate();
        return vxr::fail(error);
    }
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            int mx = 0, my = 0, w = 0, h = 0;
            glfwGetMonitorPos(monitor, &mx, &my);
            glfwGetWindowSize(window, &w, &h);
            glfwSetWindowPos(window, mx + (mode->width - w) / 2, my + (mode->height - h) / 2);
        }
    }
    glfwSetWindowContentScaleCallback(window, on_content_scale);
    if (icon) {
        GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height),
                        icon->rgba.data()}; // copied by GLFW
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwShowWindow(window);
    return window;
}

// The toolkit over the window's GL context, fed by our input queue, drawing with `fonts`.
ImGuiIO& start_toolkit(GLFWwindow* window, ImFontAtlas* fonts) {
    IMGUI_CHECKVERSION();
    ImGui::CreateContext(fonts);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr; // the window remembers nothing between runs
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, false);
    install_input_callbacks(window);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    return io;
}

// Sleeps until input or the time the last frame asked for.
void wait_for_next_frame(const vxr::app::NextFrame& next) {
    if (!next)
        glfwWaitEvents();
    else if (next->count() > 0)
        glfwWaitEventsTimeout(static_cast<double>(next->count()) / 1000.0);
    else
        glfwPollEvents();
}

// The toolkit's backend reports the window in screen units; the frame is laid out in points
// and rasterised at the framebuffer's pixel density.
void present_in_points(ImGuiIO& io) {
    io.DisplaySize = ImVec2(vxr::app::kWindowWidth, vxr::app::kWindowHeight);
    io.DisplayFramebufferScale = ImVec2(g_density.pixels_per_point, g_density.pixels_per_point);
    if (ImGui::IsMousePosValid(&io.MousePos))
        io.MousePos = ImVec2(io.MousePos.x / g_density.units_per_point,
                             io.MousePos.y / g_density.units_per_point);
}

// Rebuilds the font atlas when drawn text needed characters it lacked or the pixel density
// changed, and uploads it again. True when the frame just drawn is stale.
bool refresh_font_atlas(ImGuiIO& io) {
    if (!vxr::ui::refresh_fonts(io, g_density.pixels_per_point))
        return false;
    vxr::gl::upload_font_atlas(*io.Fonts);
    return true;
}

// Paints the frame unless it is exactly what the window already shows.
void present(GLFWwindow* window, std::uint64_t& last_painted) {
    const std::uint64_t painted = fingerprint(ImGui::GetDrawData());
    if (painted == last_painted && !g_needs_repaint)
        return;
    last_painted = painted;
    g_needs_repaint = false;

    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0, 0, 0, 0); // what the art does not cover stays see-through
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    vxr::mark_first_frame();
}

void run_loop(GLFWwindow* window, ImGuiIO& io, vxr::app::LauncherApp& launcher) {
    using namespace vxr;
    GlfwWindowCommands commands(window);
    app::NextFrame next = std::chrono::milliseconds(0);
    bool first = true;
    std::uint64_t last_painted = 0;
    while (!glfwWindowShouldClose(window)) {
        if (!first)
            wait_for_next_frame(next);
        first = false;
        show_if_asked(window);
        if (glfwWindowShouldClose(window))
            break;
        if (launcher.client_running) {
            // The game has the machine; the window only idles until the client ends, and
            // shows its last frame again when it is restored or uncovered.
            g_input.clear();
            next = app::begin_frame(launcher, app::Clock::now()).next_frame;
            if (g_needs_repaint)
                present(window, last_painted);
            continue;
        }

        deliver_frame_input(window);
        update_density(window);
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        present_in_points(io);
        ImGui::NewFrame();
        next = run_frame(launcher, commands);
        ImGui::Render();
        if (g_input.pending())
            next = std::chrono::milliseconds(0);
        if (refresh_font_atlas(io)) {
            // Drawn with replacement marks or at the old density: draw it again at once
            // instead of showing it.
            next = std::chrono::milliseconds(0);
            g_needs_repaint = true;
            continue;
        }
        present(window, last_painted);
    }
}

// One writer per installation: the lock, held until the process ends, is put in `held`.
// False when another process holds it: this start then only asks the running launcher to
// show its window, and says so. A lock that cannot be had at all is said, and the launcher
// goes on without it.
bool hold_installation(const std::filesystem::path& dir,
                       std::optional<vxr::platform::InstallLock>& held) {
    using namespace vxr;
    auto lock = platform::lock_installation(dir, platform::LockWait::NoWait);
    if (!lock) {
        platform::log_line("[LAUNCHER] Could not lock the installation directory: " + lock.error());
        return true;
    }
    if (!*lock) {
        platform::log_line(platform::ask_to_show(dir)
                               ? "[LAUNCHER] Vexara Launcher is already running for this "
                                 "installation; showing its window"
                               : "[LAUNCHER] Vexara Launcher is already running for this "
                                 "installation");
        return false;
    }
    held = std::move(**lock);
    if (auto listening = platform::listen_for_show_requests(dir, request_show); !listening)
        platform::log_line("[LAUNCHER] A later start cannot show this window: " +
                           listening.error());
    return true;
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
    const int err = errno;
    platform::log_line(fmt::format("[LAUNCHER] Could not start the new launcher: {} (os error {})",
                                   std::strerror(err), err));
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
        if (!hold_installation(*install_dir, held))
            return 0;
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

    if (auto started = start_windowing(); !started)
        return fail_with(started.error());
    // The font atlas is built on a worker while the window and its GL context are made, at
    // the density the window is expected to have; if it has another, the atlas is built
    // again before the first frame is shown (see refresh_font_atlas).
    std::future<std::unique_ptr<ImFontAtlas>> fonts =
        std::async(std::launch::async, ui::build_font_atlas, expected_pixels_per_point());
    auto window = open_window(icon);
    if (!window)
        return fail_with(window.error());
    g_windowing_up = true;
    if (g_show_requested)
        glfwPostEmptyEvent();
    const std::unique_ptr<ImFontAtlas> font_atlas = fonts.get();
    ImGuiIO& io = start_toolkit(*window, font_atlas.get());
    ui::use_font_atlas(io);

    update_density(*window);
    ui::StartupHooks hooks;
    hooks.upload_texture = gl::upload_gl_texture;
    hooks.pixels_per_point = g_density.pixels_per_point;
    hooks.platform.minimize_window = [w = *window] { glfwIconifyWindow(w); };
    // Exposed or restored: what was on screen is gone, paint again even if nothing changed.
    glfwSetWindowRefreshCallback(*window, [](GLFWwindow*) { g_needs_repaint = true; });
    glfwSetWindowIconifyCallback(*window, [](GLFWwindow*, int iconified) {
        if (!iconified)
            g_needs_repaint = true;
    });
    // The backend's shaders and buffers. It also uploads the atlas in RGBA, a copy that
    // goes at once for the one-channel texture below.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    gl::upload_font_atlas(*io.Fonts);
    std::unique_ptr<app::LauncherApp> launcher =
        ui::create_launcher_app(std::move(screen_art), hooks, deployment::compiled_deployment());
    g_dialog_art = ui::dialog_art(hooks);

    run_loop(*window, io, *launcher);

    // No orderly teardown: workers may still run, and the process exit ends them.
    std::fflush(stderr);
    std::_Exit(0);
}
