// vxr-bench-window: the least a launcher-like program must do to show its first frame, the
// yardstick for the launcher's start-up time and memory. It opens a borderless,
// non-resizable 1280 x 720 window with the launcher's GL 3.3 core context settings, starts
// Dear ImGui over GLFW and OpenGL, and draws one 1280 x 720 texture that covers the window.
// Then it idles, repainting only when the window system asks, until it is killed.
//
// With VXR_BENCH_FIRST_FRAME naming a file, it writes the monotonic time (nanoseconds) of
// its first completed buffer swap there, as the launcher does.

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <cstdint>
#include <vector>

#include "first_frame_mark.hpp"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// A gradient, so the texture has as many distinct pixels as painted art.
GLuint make_texture() {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            std::uint8_t* p = &rgba[(static_cast<std::size_t>(y) * kWidth + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 255 / kWidth);
            p[1] = static_cast<std::uint8_t>(y * 255 / kHeight);
            p[2] = static_cast<std::uint8_t>((x + y) & 255);
            p[3] = 255;
        }
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 rgba.data());
    return id;
}

bool g_repaint = true;

} // namespace

int main() {
    if (!glfwInit()) {
        std::fputs("vxr-bench-window: cannot initialise GLFW\n", stderr);
        return 1;
    }
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_DECORATED, GLFW_FALSE);
    glfwWindowHint(GLFW_RESIZABLE, GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, 0);
    glfwWindowHint(GLFW_DEPTH_BITS, 0);
    glfwWindowHint(GLFW_STENCIL_BITS, 0);
    GLFWwindow* window = glfwCreateWindow(kWidth, kHeight, "vxr-bench-window", nullptr, nullptr);
    if (window == nullptr) {
        std::fputs("vxr-bench-window: cannot create the window\n", stderr);
        return 1;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    glfwSetWindowRefreshCallback(window, [](GLFWwindow*) { g_repaint = true; });

    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    const GLuint texture = make_texture();

    bool first = true;
    while (!glfwWindowShouldClose(window)) {
        if (!first)
            glfwWaitEvents();
        if (!g_repaint)
            continue;
        g_repaint = false;
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::GetBackgroundDrawList()->AddImage(
            reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(texture)), ImVec2(0, 0),
            ImVec2(kWidth, kHeight));
        ImGui::Render();
        int w = 0, h = 0;
        glfwGetFramebufferSize(window, &w, &h);
        glViewport(0, 0, w, h);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        vxr::mark_first_frame();
        first = false;
    }
    return 0;
}
