#pragma once
// Putting frames on screen: the toolkit's frame laid out in points and rasterised at the
// window's pixel density, the font atlas rebuilt when text needs it, and painting skipped
// for frames identical to the one the window shows.

#include <imgui.h>

#include <cstdint>

#include "glfw_window.hpp"

namespace vxr::gl {

// The toolkit's renderer, once the window's GL context is current and the toolkit uses
// its font atlas.
void start_renderer(ImGuiIO& io);

// Starts a toolkit frame laid out in points: 1280 x 720 whatever the window's density.
void begin_frame_in_points(ImGuiIO& io, const glfw::Density& density);

// Rebuilds the font atlas when drawn text needed characters it lacked or the pixel density
// changed, and uploads it again. True when the frame just drawn is stale.
bool refresh_font_atlas(ImGuiIO& io, const glfw::Density& density);

// Paints the frame just rendered unless it is exactly what the window already shows:
// `last_painted` is the fingerprint of that one.
void present(GLFWwindow* window, glfw::WindowState& state, std::uint64_t& last_painted);

} // namespace vxr::gl
