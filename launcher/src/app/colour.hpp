#pragma once
// Colours are written as sRGB bytes with unmultiplied alpha; the renderer wants them
// premultiplied. The conversion blends in linear light, like the toolkit this look was
// first drawn with, so translucent text keeps its tone.

#include <cstdint>

namespace vxr::app {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

// (r,g,b,a) unmultiplied -> premultiplied, alpha unchanged.
Rgba premultiply(Rgba colour);

} // namespace vxr::app
