/*
 * Gives the main screen's rectangles by name at run time: build_layout makes the table in fixed
 * window points, and rect_of searches it from the front.
 */
#include "app/layout.hpp"

namespace vxr::app {

// The numbers repeat the constants in layout.hpp, so moving an element means changing both places.
Layout build_layout() {
    return {{
        {"title_left", rect(267, 45, 467, 85)},
        {"title_right", rect(797, 45, 997, 85)},
        {"news_panel", rect(96, 214, 614, 451)},
        {"news_label", rect(287, 150, 382, 170)},
        {"news_slider", rect(593, 233, 611, 255)},
        {"friends_panel", rect(695, 223, 1104, 429)},
        {"friends_title", rect(732, 179, 1092, 211)},
        {"friends_slider", rect(1109, 252, 1129, 284)},
        {"login_label", rect(338, 472, 433, 492)},
        {"account_field", rect(182, 516, 415, 557)},
        {"sign_button", rect(598, 518, 709, 557)},
        {"server_label", rect(924, 490, 1024, 510)},
        {"server_global", rect(827, 518, 972, 557)},
        {"server_testing", rect(982, 516, 1122, 559)},
        {"progress_bar", rect(107, 637, 728, 661)},
        {"settings_gear", rect(739, 628, 784, 673)},
        {"play_button", rect(840, 594, 1120, 684)},
        {"minimize", rect(1150, 44, 1176, 68)},
        {"close", rect(1183, 42, 1210, 69)},
    }};
}

Rect rect_of(const Layout& layout, std::string_view name) {
    for (const auto& entry : layout)
        if (entry.name == name)
            return entry.rect;
    // An unknown name gives a zero rectangle at the origin, which contains the point (0, 0) alone.
    return {};
}

} // namespace vxr::app
