/*
 * Checks premultiplication by alpha in linear light against a table of stored colours.
 */
#include <gtest/gtest.h>

#include "app/colour.hpp"

namespace vxr::app {
namespace {

struct Case {
    Rgba in, out;
};

TEST(Premultiply, PaletteColours) {
    // Channels go to linear light, are scaled by alpha and are encoded again: 180 is about 0.456
    // linear, times 160/255 gives 0.286, which encodes to 146. Alpha itself is unchanged.
    const Case cases[] = {
        {{180, 160, 130, 160}, {146, 129, 105, 160}},
        {{0, 0, 0, 180}, {0, 0, 0, 180}},
        {{15, 10, 6, 200}, {12, 8, 5, 200}},
        {{245, 220, 165, 255}, {245, 220, 165, 255}}, // opaque stays
        {{245, 220, 165, 0}, {0, 0, 0, 0}},           // invisible is all zero
        {{255, 255, 255, 128}, {188, 188, 188, 128}}, // half alpha is ~0.5 in linear light
    };
    for (const auto& c : cases) {
        Rgba got = premultiply(c.in);
        EXPECT_EQ(got, c.out) << "in (" << +c.in.r << "," << +c.in.g << "," << +c.in.b << ","
                              << +c.in.a << ") got (" << +got.r << "," << +got.g << "," << +got.b
                              << "," << +got.a << ")";
    }
}

} // namespace
} // namespace vxr::app
