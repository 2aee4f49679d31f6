#pragma once
// Decoded images and the texture handles the screen draws with.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/launcher_app.hpp"
#include "platform/result.hpp"

namespace vxr::ui {

// 8-bit RGBA, row-major, unmultiplied alpha.
struct Image {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// PNG or WebP, recognised from the content. The error names what failed.
Result<Image> decode_image(std::span<const unsigned char> bytes);

using app::Texture;

// Uploads an image (linear filtering, clamp to edge, no mipmaps). Provided by the GL glue;
// tests pass a fake or nothing.
using TextureUploader = std::function<std::optional<Texture>(std::string_view name, const Image&)>;

// Decodes and uploads; any failure gives an absent handle, silently.
std::optional<Texture> load_texture_from_bytes(std::string_view name,
                                               std::span<const unsigned char> bytes,
                                               const TextureUploader& upload);

// The browser sign-in glyph with every "currentColor" replaced by "white", made once.
const std::string& discord_glyph_svg();

// Renders an SVG document at exactly width x height pixels.
Result<Image> rasterize_svg(std::string_view svg, std::uint32_t width, std::uint32_t height);

} // namespace vxr::ui
