/*
 * Paints the friends panel as a placeholder: a title, a dim note at the panel's centre and, when
 * its texture is present, the slider image at a fixed place.
 */
#include "app/layout.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

void draw_friends_panel(const app::LauncherApp& app, ImDrawList* draw) {
    paint_text(draw, app::layout::kFriendsTitle.center(), Anchor::Center, Family::Proportional, 15,
               {230, 215, 180, 255}, "Friends");
    paint_text(draw, app::layout::kFriendsPanel.center(), Anchor::Center, Family::Proportional, 13,
               {180, 160, 130, 160}, "(coming soon)");
    if (app.textures.slider_friends)
        paint_image(draw, app.textures.slider_friends->id, app::layout::kFriendsSlider);
}

} // namespace vxr::ui
