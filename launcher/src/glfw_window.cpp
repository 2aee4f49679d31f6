#include "glfw_window.hpp"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <atomic>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/layout.hpp"

namespace vxr::glfw {
namespace {

// GLFW's error callback gets no window, and errors come before there is one: the last
// error's text is kept here, on the main thread, for the start-up failures to report.
std::string g_glfw_error;

void on_glfw_error(int code, const char* description) {
    g_glfw_error =
        fmt::format("{} (GLFW error {:#x})", description ? description : "unknown", code);
}

// A later start's request to show the window. It is set on the listener's thread, which
// may ask before the window exists and runs for the life of the process, so it lives here
// rather than behind the window's user pointer. The listener wakes the loop once the
// windowing system is up.
struct ShowRequest {
    std::atomic<bool> asked{false};
    std::atomic<bool> windowing_up{false};
};
ShowRequest g_show_request;

// Once the loop can be woken: a request that came while the window was being made is
// answered by the first wait.
void allow_wake_ups() {
    g_show_request.windowing_up = true;
    if (g_show_request.asked)
        glfwPostEmptyEvent();
}

// The monitor's content scale changed: keep the window 1280 x 720 points. The fonts follow
// at the end of the frame, when the framebuffer has its new size.
void on_content_scale(GLFWwindow* window, float x_scale, float y_scale) {
    glfwSetWindowSize(window, static_cast<int>(std::lround(app::kWindowWidth * x_scale)),
                      static_cast<int>(std::lround(app::kWindowHeight * y_scale)));
}

// Exposed or restored: what was on screen is gone.
void on_refresh(GLFWwindow* window) {
    window_state(window).needs_repaint = true;
}

void on_iconify(GLFWwindow* window, int iconified) {
    if (!iconified)
        window_state(window).needs_repaint = true;
}

void queue_key(GLFWwindow* window, int key, int scancode, int action, int mods) {
    // The scan code is not used by the toolkit's backend.
    (void)scancode;
    const bool moves_focus =
        action == GLFW_PRESS &&
        (key == GLFW_KEY_ENTER || key == GLFW_KEY_KP_ENTER || key == GLFW_KEY_TAB);
    window_state(window).input.push({.kind = app::InputEvent::Kind::Key,
                                     .code = key,
                                     .action = action,
                                     .mods = mods,
                                     .may_move_focus = moves_focus});
}

void queue_char(GLFWwindow* window, unsigned codepoint) {
    window_state(window).input.push({.kind = app::InputEvent::Kind::Char, .codepoint = codepoint});
}

void queue_mouse_button(GLFWwindow* window, int button, int action, int mods) {
    window_state(window).input.push({.kind = app::InputEvent::Kind::MouseButton,
                                     .code = button,
                                     .action = action,
                                     .mods = mods,
                                     .may_move_focus = true});
}

void queue_scroll(GLFWwindow* window, double dx, double dy) {
    window_state(window).input.push({.kind = app::InputEvent::Kind::Scroll, .dx = dx, .dy = dy});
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

void request_window_hints() {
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
}

void centre_on_primary_monitor(GLFWwindow* window) {
    GLFWmonitor* monitor = glfwGetPrimaryMonitor();
    if (!monitor)
        return;
    const GLFWvidmode* mode = glfwGetVideoMode(monitor);
    if (!mode)
        return;
    int mx = 0, my = 0, w = 0, h = 0;
    glfwGetMonitorPos(monitor, &mx, &my);
    glfwGetWindowSize(window, &w, &h);
    glfwSetWindowPos(window, mx + (mode->width - w) / 2, my + (mode->height - h) / 2);
}

} // namespace

WindowState& window_state(GLFWwindow* window) {
    return *static_cast<WindowState*>(glfwGetWindowUserPointer(window));
}

Result<Unit> start_windowing() {
    glfwSetErrorCallback(on_glfw_error);
    if (!glfwInit())
        return fail(g_glfw_error.empty() ? "could not initialise the windowing system"
                                         : g_glfw_error);
    return Unit{};
}

float expected_pixels_per_point() {
    float x_scale = 1.0f, y_scale = 1.0f;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor())
        glfwGetMonitorContentScale(monitor, &x_scale, &y_scale);
    const int width = static_cast<int>(app::kWindowWidth * x_scale);
    return width > 0 ? static_cast<float>(width) / app::kWindowWidth : 1.0f;
}

Result<GLFWwindow*> open_window(Result<ui::Image>& icon, WindowState& state) {
    request_window_hints();
    GLFWwindow* window =
        glfwCreateWindow(static_cast<int>(app::kWindowWidth), static_cast<int>(app::kWindowHeight),
                         "Vexara Launcher", nullptr, nullptr);
    if (!window) {
        std::string error = g_glfw_error.empty() ? "could not create the window" : g_glfw_error;
        glfwTerminate();
        return fail(error);
    }
    glfwSetWindowUserPointer(window, &state);
    centre_on_primary_monitor(window);
    glfwSetWindowContentScaleCallback(window, on_content_scale);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetWindowIconifyCallback(window, on_iconify);
    if (icon) {
        GLFWimage image{static_cast<int>(icon->width), static_cast<int>(icon->height),
                        icon->rgba.data()}; // copied by GLFW
        glfwSetWindowIcon(window, 1, &image);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwShowWindow(window);
    allow_wake_ups();
    return window;
}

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

void update_density(GLFWwindow* window) {
    int w = 0, h = 0, fb_w = 0, fb_h = 0;
    glfwGetWindowSize(window, &w, &h);
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    Density& density = window_state(window).density;
    if (w > 0)
        density.units_per_point = static_cast<float>(w) / app::kWindowWidth;
    if (fb_w > 0)
        density.pixels_per_point = static_cast<float>(fb_w) / app::kWindowWidth;
}

void deliver_frame_input(GLFWwindow* window) {
    using Kind = app::InputEvent::Kind;
    for (const app::InputEvent& e : window_state(window).input.take_frame()) {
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

void wait_for_next_frame(const app::NextFrame& next) {
    if (!next)
        glfwWaitEvents();
    else if (next->count() > 0)
        glfwWaitEventsTimeout(static_cast<double>(next->count()) / 1000.0);
    else
        glfwPollEvents();
}

void request_show() {
    g_show_request.asked = true;
    if (g_show_request.windowing_up)
        glfwPostEmptyEvent();
}

void show_if_asked(GLFWwindow* window) {
    if (!g_show_request.asked.exchange(false))
        return;
    if (glfwGetWindowAttrib(window, GLFW_ICONIFIED))
        glfwRestoreWindow(window);
    glfwFocusWindow(window);
}

void WindowCommands::close() {
    glfwSetWindowShouldClose(window_, GLFW_TRUE);
}

void WindowCommands::minimize() {
    glfwIconifyWindow(window_);
}

std::optional<app::Vec2> WindowCommands::outer_position() {
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    const float units = window_state(window_).density.units_per_point;
    return app::Vec2{static_cast<float>(x) / units, static_cast<float>(y) / units};
}

void WindowCommands::set_outer_position(app::Vec2 pos) {
    const float units = window_state(window_).density.units_per_point;
    glfwSetWindowPos(window_, static_cast<int>(std::lround(pos.x * units)),
                     static_cast<int>(std::lround(pos.y * units)));
}

} // namespace vxr::glfw
