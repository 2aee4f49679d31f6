#include "app/create.hpp"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "embedded_vxr_assets.hpp"
#include "platform/install_dir.hpp"
#include "platform/process.hpp"
#include "ui/theme.hpp"

namespace vxr::app {

namespace {

Textures load_textures(const ui::TextureUploader& upload, float pixels_per_point) {
    namespace e = embedded;
    Textures t;
    t.bg = ui::load_texture_from_bytes("bg", e::bg(), upload);
    t.content_box = ui::load_texture_from_bytes("content_box", e::content_box(), upload);
    t.play_active = ui::load_texture_from_bytes("play_active", e::play_active(), upload);
    t.play_inactive = ui::load_texture_from_bytes("play_inactive", e::play_inactive(), upload);
    t.slider_news = ui::load_texture_from_bytes("slider_news", e::slider_news(), upload);
    t.slider_friends = ui::load_texture_from_bytes("slider_friends", e::slider_friends(), upload);
    t.button_normal = ui::load_texture_from_bytes("button_normal", e::button_normal(), upload);
    t.button_hover = ui::load_texture_from_bytes("button_hover", e::button_hover(), upload);
    t.button_pressed = ui::load_texture_from_bytes("button_pressed", e::button_pressed(), upload);
    // The glyph is rasterised at the pixel size of its 22-point button so it stays sharp.
    const auto side = static_cast<std::uint32_t>(22.0f * pixels_per_point + 0.5f);
    if (auto glyph = ui::rasterize_svg(ui::discord_glyph_svg(), side, side); glyph && upload)
        t.browser_glyph = upload("bytes://discord-white.svg", *glyph);
    return t;
}

[[noreturn]] void exit_now(int status) {
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(status);
}

Effects real_effects(const PlatformHooks& hooks) {
    Effects effects;
    effects.open_url = [](const std::string& url) { (void)platform::open_url(url); };
    effects.minimize_window = hooks.minimize_window;
    effects.exit_process = [](int status) { exit_now(status); };
    return effects;
}

} // namespace

std::unique_ptr<LauncherApp> create_launcher_app(ImGuiIO& io, const PlatformHooks& hooks) {
    ui::install_fonts(io);
    Textures textures = load_textures(hooks.upload_texture, hooks.pixels_per_point);

    UpdateStatusHandle status = make_update_status();
    std::filesystem::path install_dir = ".";
    if (auto dir = platform::installation_dir())
        install_dir = *dir;

    auto app = std::make_unique<LauncherApp>(make_channel());
    app->textures = std::move(textures);
    app->update_status = status;
    app->install_dir = install_dir;
    app->layout = ui::build_layout();
    app->endpoints = compiled_endpoints();
    app->effects = real_effects(hooks);
    return app;
}

} // namespace vxr::app
