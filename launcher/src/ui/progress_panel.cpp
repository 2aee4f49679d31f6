#include <string>

#include "app/geometry.hpp"
#include "app/layout.hpp"
#include "app/text_fit.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

// The caption stays clear of the bar's frame and the gear at its end.
constexpr float kCaptionInset = 14;

} // namespace

void draw_progress_panel(const app::LauncherApp& app, const app::StatusSnapshot& status,
                         ImDrawList* draw) {
    const Rect bar = app::layout::kProgressBar;
    if (auto fill = app::progress_fill(bar, status.progress))
        fill_rect(draw, *fill, 4, {180, 140, 90, 220});
    if (const std::string caption = app::progress_caption(app, status); !caption.empty()) {
        // File names can be long: the middle goes, the name's end stays readable.
        const float room = bar.width() - 2 * kCaptionInset;
        paint_text(
            draw, bar.center(), Anchor::Center, Family::Proportional, 13, {245, 225, 175, 255},
            app::fit_text(caption, room, measure(Family::Proportional, 13), app::Elide::Middle));
    }
    // The settings gear (app::layout::kSettingsGear) is painted into the art; a click on it
    // opens the update's panel (app/controls.cpp).

    const Rect play = app::layout::kPlayButton;
    const bool enabled = app::play_enabled(app, status);
    const auto& image = enabled ? app.textures.play_active : app.textures.play_inactive;
    if (image)
        paint_image(draw, image->id, play);
    paint_text(draw, play.center(), Anchor::Center, Family::Proportional, 34,
               enabled ? Rgba{220, 195, 145, 255} : Rgba{70, 60, 45, 200}, "PLAY");
    // A ticket on its way: the button shows that the press was taken.
    if (std::holds_alternative<app::TicketInFlight>(app.request))
        draw_spinner(draw, app::layout::kPlaySpinner, 11, {220, 195, 145, 255});
}

} // namespace vxr::ui
