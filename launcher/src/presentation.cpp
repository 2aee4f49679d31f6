#include "presentation.hpp"

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cstddef>

#include "app/layout.hpp"
#include "first_frame_mark.hpp"
#include "gl_textures.hpp"
#include "ui/theme.hpp"

namespace vxr::gl {
namespace {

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

// The toolkit's backend reports the window in screen units; the frame is laid out in points
// and rasterised at the framebuffer's pixel density.
void present_in_points(ImGuiIO& io, const glfw::Density& density) {
    io.DisplaySize = ImVec2(app::kWindowWidth, app::kWindowHeight);
    io.DisplayFramebufferScale = ImVec2(density.pixels_per_point, density.pixels_per_point);
    if (ImGui::IsMousePosValid(&io.MousePos))
        io.MousePos = ImVec2(io.MousePos.x / density.units_per_point,
                             io.MousePos.y / density.units_per_point);
}

} // namespace

void start_renderer(ImGuiIO& io) {
    // The backend's shaders and buffers. It also uploads the atlas in RGBA, a copy that
    // goes at once for the one-channel texture below.
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    upload_font_atlas(*io.Fonts);
}

void begin_frame_in_points(ImGuiIO& io, const glfw::Density& density) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    present_in_points(io, density);
    ImGui::NewFrame();
}

bool refresh_font_atlas(ImGuiIO& io, const glfw::Density& density) {
    if (!ui::refresh_fonts(io, density.pixels_per_point))
        return false;
    upload_font_atlas(*io.Fonts);
    return true;
}

void present(GLFWwindow* window, glfw::WindowState& state, std::uint64_t& last_painted) {
    const std::uint64_t painted = fingerprint(ImGui::GetDrawData());
    if (painted == last_painted && !state.needs_repaint)
        return;
    last_painted = painted;
    state.needs_repaint = false;

    int fb_w = 0, fb_h = 0;
    glfwGetFramebufferSize(window, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    glClearColor(0, 0, 0, 0); // what the art does not cover stays see-through
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
    mark_first_frame();
}

} // namespace vxr::gl
