#include "frame_loop.hpp"

#include <chrono>
#include <cstdint>

#include "app/controls.hpp"
#include "app/frame.hpp"
#include "app/layout.hpp"
#include "presentation.hpp"
#include "ui/screen.hpp"

namespace vxr {
namespace {

// What the frames work on.
struct Loop {
    GLFWwindow* window = nullptr;
    glfw::WindowCommands commands;
    glfw::WindowState* state = nullptr;
    ImGuiIO* io = nullptr;
    app::LauncherApp* launcher = nullptr;
    ui::DialogArt* dialog_art = nullptr;
    std::uint64_t last_painted = 0; // fingerprint of what the window shows
};

// One frame inside a panel that covers the whole window with an empty frame.
app::NextFrame run_frame(app::LauncherApp& app, ui::DialogArt& dialog_art,
                         glfw::WindowCommands& window) {
    app::FrameStart start = app::begin_frame(app, app::Clock::now());
    if (!start.draw)
        return start.next_frame;
    if (app.login_open || app.update_panel_open)
        ui::load_dialog_art(dialog_art, app.textures);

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

// The game has the machine; the window only idles until the client ends, and shows its
// last frame again when it is restored or uncovered.
app::NextFrame idle_frame(Loop& loop) {
    loop.state->input.clear();
    const app::NextFrame next = app::begin_frame(*loop.launcher, app::Clock::now()).next_frame;
    if (loop.state->needs_repaint)
        gl::present(loop.window, *loop.state, loop.last_painted);
    return next;
}

// Takes this frame's input, draws the screen and shows it.
app::NextFrame drawn_frame(Loop& loop) {
    glfw::deliver_frame_input(loop.window);
    glfw::update_density(loop.window);
    gl::begin_frame_in_points(*loop.io, loop.state->density);
    app::NextFrame next = run_frame(*loop.launcher, *loop.dialog_art, loop.commands);
    ImGui::Render();
    if (loop.state->input.pending())
        next = std::chrono::milliseconds(0);
    if (gl::refresh_font_atlas(*loop.io, loop.state->density)) {
        // Drawn with replacement marks or at the old density: draw it again at once
        // instead of showing it.
        loop.state->needs_repaint = true;
        return std::chrono::milliseconds(0);
    }
    gl::present(loop.window, *loop.state, loop.last_painted);
    return next;
}

} // namespace

void run_loop(GLFWwindow* window, ImGuiIO& io, app::LauncherApp& launcher,
              ui::DialogArt& dialog_art) {
    Loop loop{.window = window,
              .commands = glfw::WindowCommands(window),
              .state = &glfw::window_state(window),
              .io = &io,
              .launcher = &launcher,
              .dialog_art = &dialog_art};
    // The first frame comes at once.
    for (;;) {
        glfw::show_if_asked(window);
        if (glfwWindowShouldClose(window))
            return;
        const app::NextFrame next = std::holds_alternative<app::ClientRunning>(launcher.request)
                                        ? idle_frame(loop)
                                        : drawn_frame(loop);
        // A frame that closed the window ends the loop without sleeping first.
        if (glfwWindowShouldClose(window))
            return;
        glfw::wait_for_next_frame(next);
    }
}

} // namespace vxr
