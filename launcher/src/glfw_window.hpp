#pragma once
// The launcher's one window over GLFW: the borderless window itself, the callbacks that
// queue input for the frames (app/input_queue.hpp), its pixel density, the toolkit's
// backends over it, the sleep between frames and the requests of later starts to show it.

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <optional>

#include "app/actions.hpp"
#include "app/frame.hpp"
#include "app/input_queue.hpp"
#include "platform/result.hpp"
#include "ui/textures.hpp"

namespace vxr::glfw {

// The screen is laid out in points, 1280 x 720 at any pixel density. GLFW measures the
// window and the pointer in screen units, which on X11 are pixels, and the framebuffer in
// pixels; both ratios are read from the window itself, so they hold whatever size the
// content scale gave it.
struct Density {
    float units_per_point = 1.0f;  // window position and size, pointer
    float pixels_per_point = 1.0f; // framebuffer
};

// What the window's callbacks share with the frame loop, reached through the window's user
// pointer. It must outlive the window.
struct WindowState {
    app::InputQueue input; // input waits here until a frame can take it
    Density density;
    // What was on screen is gone (exposed, restored, or drawn stale): paint again even if
    // nothing changed.
    bool needs_repaint = true;
};

// The state `open_window` attached to `window`.
WindowState& window_state(GLFWwindow* window);

// Connects to the display; the error is what to report when there is none.
Result<Unit> start_windowing();

// The pixel density the window will have: its size is 1280 x 720 points times the primary
// monitor's content scale, rounded down as GLFW does.
float expected_pixels_per_point();

// The borderless, fixed-size window, centred on the primary monitor, with its icon, shown
// and with its GL context current; its callbacks use `state`. The error is what to report
// when there is none.
Result<GLFWwindow*> open_window(Result<ui::Image>& icon, WindowState& state);

// The toolkit over the window's GL context, fed by the input queue, drawing with `fonts`.
ImGuiIO& start_toolkit(GLFWwindow* window, ImFontAtlas* fonts);

// Reads the density from the window; keeps the last known one while the window reports no
// size (iconified).
void update_density(GLFWwindow* window);

// Hands this frame's share of the queued input to the toolkit's backend.
void deliver_frame_input(GLFWwindow* window);

// Sleeps until input or the time the last frame asked for.
void wait_for_next_frame(const app::NextFrame& next);

// A later start on this installation asked for the window (platform/running_instance.hpp).
// Safe to call from any thread, before the window exists too.
void request_show();

// Restores the window if it is minimised and asks the window manager to give it the focus,
// which also raises it, when a later start asked for it.
void show_if_asked(GLFWwindow* window);

// Window dragging works in points; GLFW places the window in screen units.
class WindowCommands final : public app::WindowCommands {
  public:
    explicit WindowCommands(GLFWwindow* window) : window_(window) {}
    void close() override;
    void minimize() override;
    std::optional<app::Vec2> outer_position() override;
    void set_outer_position(app::Vec2 pos) override;

  private:
    GLFWwindow* window_;
};

} // namespace vxr::glfw
