#include "ui/startup.hpp"

#include <cmath>

#include "embedded_vxr_assets.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

app::Textures load_textures(const TextureUploader& upload, float pixels_per_point) {
    namespace e = embedded;
    app::Textures t;
    t.bg = load_texture_from_bytes("bg", e::bg(), upload);
    t.content_box = load_texture_from_bytes("content_box", e::content_box(), upload);
    t.play_active = load_texture_from_bytes("play_active", e::play_active(), upload);
    t.play_inactive = load_texture_from_bytes("play_inactive", e::play_inactive(), upload);
    t.slider_news = load_texture_from_bytes("slider_news", e::slider_news(), upload);
    t.slider_friends = load_texture_from_bytes("slider_friends", e::slider_friends(), upload);
    t.button_normal = load_texture_from_bytes("button_normal", e::button_normal(), upload);
    t.button_hover = load_texture_from_bytes("button_hover", e::button_hover(), upload);
    t.button_pressed = load_texture_from_bytes("button_pressed", e::button_pressed(), upload);
    // The glyph is rasterised at the pixel size of its 22-point button so it stays sharp.
    const auto side = static_cast<std::uint32_t>(std::lround(22.0f * pixels_per_point));
    if (auto glyph = rasterize_svg(discord_glyph_svg(), side, side); glyph && upload)
        t.browser_glyph = upload("bytes://discord-white.svg", *glyph);
    return t;
}

} // namespace

std::unique_ptr<app::LauncherApp> create_launcher_app(ImGuiIO& io, const StartupHooks& hooks) {
    install_fonts(io, hooks.pixels_per_point);
    app::Textures textures = load_textures(hooks.upload_texture, hooks.pixels_per_point);
    return app::create_launcher_app(textures, hooks.platform);
}

} // namespace vxr::ui
