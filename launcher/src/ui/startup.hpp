#pragma once
// Start-up of the drawn part: the screen's art, then the application state.

#include <future>
#include <memory>

#include "app/create.hpp"
#include "ui/art.hpp"

namespace vxr::ui {

struct StartupHooks {
    TextureUploader upload_texture;
    float pixels_per_point = 1.0f;
    app::PlatformHooks platform;
};

// Waits for the screen's art and uploads it, then starts everything
// `app::create_launcher_app` starts. The dialog's art comes later, from `dialog_art`.
std::unique_ptr<app::LauncherApp> create_launcher_app(std::future<ScreenImages> screen_art,
                                                      const StartupHooks& hooks,
                                                      const app::Deployment& deployment);

// How the sign-in dialog's art will be loaded when it first shows.
DialogArt dialog_art(const StartupHooks& hooks);

} // namespace vxr::ui
