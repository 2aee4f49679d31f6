// Rendering SVG into unmultiplied RGBA through the run-time loaded librsvg.

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "ui/textures.hpp"

namespace vxr::ui {
namespace {

using Rgba = std::array<int, 4>;

Rgba pixel(const Image& image, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = &image.rgba[(std::size_t{y} * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

struct PixelCase {
    const char* what;
    std::string svg;
    std::uint32_t width, height;
    std::uint32_t x, y;
    Rgba expected;
};

TEST(RasterizeSvg, PixelsAtTheTargetSize) {
    const std::string half = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 2 1">)"
                             R"(<rect width="1" height="1" fill="#3080c0"/></svg>)";
    const std::string translucent =
        R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1">)"
        R"(<rect width="1" height="1" fill="#ff0000" fill-opacity="0.5"/></svg>)";
    const PixelCase cases[] = {
        {"left half painted", half, 4, 2, 0, 0, {0x30, 0x80, 0xc0, 255}},
        {"left half, last painted column", half, 4, 2, 1, 1, {0x30, 0x80, 0xc0, 255}},
        {"right half empty", half, 4, 2, 2, 0, {0, 0, 0, 0}},
        {"viewBox scaled to a larger target", half, 40, 20, 39, 19, {0, 0, 0, 0}},
        {"viewBox scaled, painted side", half, 40, 20, 19, 19, {0x30, 0x80, 0xc0, 255}},
        // Cairo stores premultiplied colour; the image must hold it unmultiplied.
        {"half transparent red", translucent, 3, 3, 1, 1, {255, 0, 0, 128}},
    };
    for (const PixelCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = rasterize_svg(c.svg, c.width, c.height);
        ASSERT_TRUE(image) << image.error();
        EXPECT_EQ(image->width, c.width);
        EXPECT_EQ(image->height, c.height);
        ASSERT_EQ(image->rgba.size(), std::size_t{c.width} * c.height * 4);
        EXPECT_EQ(pixel(*image, c.x, c.y), c.expected) << "at " << c.x << "," << c.y;
    }
}

TEST(RasterizeSvg, RefusesWhatItCannotRender) {
    const std::string square = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>)";
    struct Case {
        const char* what;
        std::string svg;
        std::uint32_t width, height;
    } cases[] = {
        {"zero width", square, 0, 4},
        {"zero height", square, 4, 0},
        {"too many pixels", square, 5000, 5000},
        {"not SVG", "this is not an image", 4, 4},
        {"unterminated element", R"(<svg xmlns="http://www.w3.org/2000/svg")", 4, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto image = rasterize_svg(c.svg, c.width, c.height);
        EXPECT_FALSE(image);
    }
}

TEST(RasterizeSvg, BrowserGlyphIsWhiteOnClear) {
    const std::string& svg = discord_glyph_svg();
    EXPECT_EQ(svg.find("currentColor"), std::string::npos);
    auto image = rasterize_svg(svg, 22, 22);
    ASSERT_TRUE(image) << image.error();
    int opaque = 0, clear = 0;
    for (std::uint32_t y = 0; y < 22; ++y)
        for (std::uint32_t x = 0; x < 22; ++x) {
            const Rgba p = pixel(*image, x, y);
            if (p[3] == 255) {
                ++opaque;
                EXPECT_EQ(p, (Rgba{255, 255, 255, 255})) << "at " << x << "," << y;
            } else if (p[3] == 0) {
                ++clear;
            }
        }
    EXPECT_GT(opaque, 0);
    EXPECT_GT(clear, 0);
}

} // namespace
} // namespace vxr::ui
