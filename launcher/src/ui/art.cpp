/*
 * Turns the launcher's embedded images into textures in two groups. The screen group is decoded on
 * a detached worker, comes back as one ScreenImages through a future, and is then passed to
 * upload_screen_art. The dialog group is decoded and uploaded in a single call on the calling
 * thread. A screen image that fails to decode leaves its texture slot empty.
 */
#include "ui/art.hpp"

#include <cmath>
#include <utility>

#include "embedded_vxr_assets.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace vxr::ui {

namespace {

// Takes the result by reference so that it can empty it: a failed decode or an unset uploader
// yields no texture, and the image is reset either way.
std::optional<Texture> upload_and_free(std::string_view name, Result<Image>& image,
                                       const TextureUploader& upload) {
    std::optional<Texture> texture;
    if (image && upload)
        texture = upload(name, *image);
    image = Image{}; // the GPU holds the pixels now
    return texture;
}

// The screen's art is decoded once: its compressed bytes need not stay in memory after.
Result<Image> decode_once(std::span<const unsigned char> bytes) {
    Result<Image> image = decode_image(bytes);
    platform::release_executable_pages(bytes);
    return image;
}

} // namespace

std::future<ScreenImages> start_decoding_screen_art() {
    std::promise<ScreenImages> promise;
    std::future<ScreenImages> decoded = promise.get_future();
    // The lambda is mutable because set_value changes the promise it owns. Dropping the returned
    // future does not wait for the thread, unlike a future from std::async.
    platform::start_detached([promise = std::move(promise)]() mutable {
        namespace e = embedded;
        ScreenImages images;
        // The background first: it is by far the largest.
        images.bg = decode_once(e::bg());
        images.play_active = decode_once(e::play_active());
        images.play_inactive = decode_once(e::play_inactive());
        images.slider_news = decode_once(e::slider_news());
        images.slider_friends = decode_once(e::slider_friends());
        promise.set_value(std::move(images));
    });
    return decoded;
}

void upload_screen_art(ScreenImages images, const TextureUploader& upload, app::Textures& out) {
    out.bg = upload_and_free("bg", images.bg, upload);
    out.play_active = upload_and_free("play_active", images.play_active, upload);
    out.play_inactive = upload_and_free("play_inactive", images.play_inactive, upload);
    out.slider_news = upload_and_free("slider_news", images.slider_news, upload);
    out.slider_friends = upload_and_free("slider_friends", images.slider_friends, upload);
}

void load_dialog_art(DialogArt& art, app::Textures& out) {
    // The flag is set before anything loads, so art that fails is not tried again on later calls.
    if (std::exchange(art.loaded, true))
        return;
    namespace e = embedded;
    out.content_box = load_texture_from_bytes("content_box", e::content_box(), art.upload);
    out.button_normal = load_texture_from_bytes("button_normal", e::button_normal(), art.upload);
    out.button_hover = load_texture_from_bytes("button_hover", e::button_hover(), art.upload);
    out.button_pressed = load_texture_from_bytes("button_pressed", e::button_pressed(), art.upload);
    // The glyph is rasterised at the pixel size of its 22-point button, so it stays sharp.
    const auto side = static_cast<std::uint32_t>(std::lround(22.0f * art.pixels_per_point));
    // At 1.25 pixels per point the side is lround(27.5) = 28 pixels.
    if (auto glyph = rasterize_svg(discord_glyph_svg(), side, side); glyph && art.upload)
        out.browser_glyph = art.upload("bytes://discord-white.svg", *glyph);
}

} // namespace vxr::ui
