/*
 * Premultiplies sRGB colours in linear light through a lookup table. Each entry decodes a byte to
 * linear, scales it by alpha and encodes the result again, so the costly powers are computed just
 * once per pair.
 */
#include "app/colour.hpp"

#include <array>
#include <cmath>

namespace vxr::app {

namespace {

float to_linear(std::uint8_t s) {
    if (s <= 10)
        return static_cast<float>(s) / 3294.6f;
    return std::pow((static_cast<float>(s) + 14.025f) / 269.025f, 2.4f);
}

std::uint8_t from_linear(float l) {
    if (l <= 0.0f)
        return 0;
    if (l <= 0.0031308f)
        return static_cast<std::uint8_t>(std::floor(3294.6f * l + 0.5f));
    if (l <= 1.0f)
        return static_cast<std::uint8_t>(
            std::floor(269.025f * std::pow(l, 1.0f / 2.4f) - 14.025f + 0.5f));
    return 255;
}

// One entry per (alpha, byte) pair.
constexpr std::size_t kTableEntries = std::size_t{256} * 256;

// (byte, alpha) -> premultiplied byte, filled once on first use.
const std::array<std::uint8_t, kTableEntries>& table() {
    // A function-local static is initialised once even if several threads arrive together. White
    // (255) at alpha 128 gives 188, where scaling the sRGB byte directly would give 128.
    static const auto t = [] {
        std::array<std::uint8_t, kTableEntries> out{};
        for (std::size_t a = 0; a < 256; ++a)
            for (std::size_t s = 0; s < 256; ++s)
                out[a * 256 + s] = from_linear(to_linear(static_cast<std::uint8_t>(s)) *
                                               static_cast<float>(a) / 255.0f);
        return out;
    }();
    return t;
}

} // namespace

Rgba premultiply(Rgba c) {
    // Opaque and fully transparent colours have fixed results and never cause the table to be
    // built.
    if (c.a == 255)
        return c;
    if (c.a == 0)
        return {0, 0, 0, 0};
    const auto& t = table();
    const int row = c.a * 256;
    return {t[row + c.r], t[row + c.g], t[row + c.b], c.a};
}

} // namespace vxr::app
