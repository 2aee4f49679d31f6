/*
 * Paints the server choice as a heading and one caption per table row, coloured by the pointer's
 * place and the choice held in the app state; it only reads that state and returns no action.
 */
#include <string_view>

#include "app/layout.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

struct ServerOption {
    std::string_view caption;
    app::ServerChoice choice;
    Rect zone;
};

constexpr ServerOption kServerOptions[] = {
    {"Global", app::ServerChoice::Global, app::layout::kServerGlobal},
    {"Test", app::ServerChoice::Test, app::layout::kServerTesting},
};

} // namespace

void draw_server_panel(const app::LauncherApp& app, const app::PointerFrame& pointer,
                       ImDrawList* draw) {
    paint_text(draw, app::layout::kServerLabel.center(), Anchor::Center, Family::Proportional, 15,
               {220, 195, 145, 255}, "Server");
    for (const ServerOption& option : kServerOptions) {
        const Rect r = option.zone;
        const Vec2 c = r.center();
        // The position is empty when the mouse has no valid place, so it is tested before it is
        // read.
        Rgba colour = pointer.pos && r.contains(*pointer.pos) ? Rgba{220, 200, 165, 255}
                                                              : Rgba{190, 170, 140, 255};
        // The chosen server glows: its caption drawn faintly around itself first.
        if (app.server_choice == option.choice) {
            // Four faint copies, alpha 28 of 255, sit 1.5 left, right, below and above; painted
            // later, the caption covers their middle.
            for (Vec2 d : {Vec2{1.5f, 0}, Vec2{-1.5f, 0}, Vec2{0, 1.5f}, Vec2{0, -1.5f}})
                paint_text(draw, {c.x + d.x, c.y + d.y}, Anchor::Center, Family::Proportional, 20,
                           {110, 240, 130, 28}, option.caption);
            // Overrides the hover colour, so the chosen caption looks the same under the pointer.
            colour = {220, 255, 200, 255};
        }
        paint_text(draw, c, Anchor::Center, Family::Proportional, 20, colour, option.caption);
    }
}

} // namespace vxr::ui
