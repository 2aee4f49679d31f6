/*
 * Joins the start-up steps that need both the screen's art and the caller's hooks, and packs the
 * same hooks for the dialog's later loading.
 */
#include "ui/startup.hpp"

namespace vxr::ui {

std::unique_ptr<app::LauncherApp> create_launcher_app(std::future<ScreenImages> screen_art,
                                                      const StartupHooks& hooks,
                                                      const app::Deployment& deployment) {
    app::Textures textures;
    // Blocks until the future is ready; textures must be filled before the next call.
    upload_screen_art(screen_art.get(), hooks.upload_texture, textures);
    return app::create_launcher_app(textures, hooks.platform, deployment);
}

DialogArt dialog_art(const StartupHooks& hooks) {
    return DialogArt{.upload = hooks.upload_texture, .pixels_per_point = hooks.pixels_per_point};
}

} // namespace vxr::ui
