#pragma once
// Start-up of the drawn part: fonts and textures first, then the application state.

#include <memory>

#include <imgui.h>

#include "app/create.hpp"
#include "ui/textures.hpp"

namespace vxr::ui {

struct StartupHooks {
    TextureUploader upload_texture;
    float pixels_per_point = 1.0f;
    app::PlatformHooks platform;
};

// Fonts, textures, then everything `app::create_launcher_app` starts, in that order.
std::unique_ptr<app::LauncherApp> create_launcher_app(ImGuiIO& io, const StartupHooks& hooks);

} // namespace vxr::ui
