#pragma once
// Building the application state once the window and its drawing context exist.

#include <functional>
#include <memory>

#include <imgui.h>

#include "app/launcher_app.hpp"

namespace vxr::app {

struct PlatformHooks {
    ui::TextureUploader upload_texture;
    float pixels_per_point = 1.0f;
    std::function<void()> minimize_window;
};

// Fonts and textures, the status record, the installation directory, the layout, the
// update worker, the channel, session restore and the ticket-refresh server, in that order.
std::unique_ptr<LauncherApp> create_launcher_app(ImGuiIO& io, const PlatformHooks& hooks);

} // namespace vxr::app
