// The update's panel, opened by the gear: the running update's figures, pause and resume,
// the download speed limit, a verification run on demand and the log folder. Drawn in the
// sign-in dialog's style, over the shaded screen.

#include <cmath>
#include <string>

#include <fmt/format.h>

#include "app/keyboard.hpp"
#include "app/layout.hpp"
#include "app/settings.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace panel = app::layout::update_panel;

namespace {

// Colours and text size shared by the panel's captions and figures; kGreyCaption marks a disabled
// button.
constexpr Rgba kCaption{245, 230, 200, 255};
constexpr Rgba kGreyCaption{150, 140, 125, 255};
constexpr Rgba kFigures{230, 215, 185, 255};
constexpr Rgba kLabel{220, 195, 145, 255};
constexpr float kFigureSize = 17;

// Counts in units of 1024 * 1024 bytes: 1572864 bytes reads "1.5 MB".
std::string megabytes_text(std::uint64_t bytes) {
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
}

// "0:42", "12:05", "1:02:03".
std::string duration_text(double seconds) {
    // Rounded up, so a remaining 0.2 seconds shows as "0:01" and not "0:00".
    const auto total = static_cast<long long>(std::ceil(seconds));
    // For 3723 seconds: h = 1, m = 62 % 60 = 2 and s = 3, giving "1:02:03". Below an hour the
    // hours are dropped and the minutes lose their padding.
    const long long h = total / 3600, m = total / 60 % 60, s = total % 60;
    return h > 0 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
}

// Two lines: what the update is doing, then how fast and how long it has left.
std::pair<std::string, std::string> figure_lines(const app::LauncherApp& app,
                                                 const app::StatusSnapshot& status) {
    // Ready is tested first, so the status text moves to the second line and no figures are
    // computed.
    if (status.ready)
        return {"No update running", status.status};
    const app::UpdateFigures figures = app::update_figures(app, status);
    // With a total of zero there is no amount to show, so the status text stands alone instead of
    // "0.0 MB of 0.0 MB".
    if (figures.total == 0)
        return {status.status, ""};
    std::string done = fmt::format("{} of {} downloaded", megabytes_text(figures.done),
                                   megabytes_text(figures.total));
    // While paused, speed and time left are replaced by one word; the amount downloaded stays
    // visible.
    if (app::update_paused(app, status))
        return {std::move(done), "Paused"};
    std::string pace = fmt::format("{:.1f} MB/s", figures.bytes_per_second / (1024.0 * 1024.0));
    // The estimate is optional; without it the line shows the speed alone.
    if (figures.seconds_left)
        pace += fmt::format(", about {} left", duration_text(*figures.seconds_left));
    return {std::move(done), std::move(pace)};
}

// A button of the dialog's art with its caption; greyed and inert when not enabled.
void draw_button(const app::LauncherApp& app, const app::PointerFrame& pointer, ImDrawList* draw,
                 Rect button, std::string_view caption, bool enabled, float size = 20) {
    // A disabled button is never "inside", which rules out its hover and pressed looks. The
    // position may be absent, so it is tested before being dereferenced.
    const bool inside = enabled && pointer.pos && button.contains(*pointer.pos);
    // Pressed needs the pointer inside as well as the button held, so a press held elsewhere
    // leaves this one normal.
    const auto& image = !enabled                         ? app.textures.button_normal
                        : inside && pointer.primary_down ? app.textures.button_pressed
                        : inside                         ? app.textures.button_hover
                                                         : app.textures.button_normal;
    // Without a texture a plain rounded box is drawn, so the caption keeps a background; that
    // fallback differs between enabled and disabled but not on hover.
    if (image)
        paint_image(draw, image->id, button,
                    enabled ? Rgba{255, 255, 255, 255} : Rgba{150, 150, 150, 255});
    else
        fill_rect(draw, button, 6, enabled ? Rgba{70, 50, 30, 240} : Rgba{45, 38, 30, 240});
    paint_text(draw, {button.center().x, button.center().y - 2}, Anchor::Center,
               Family::Proportional, size, enabled ? kCaption : kGreyCaption, caption);
}

// A small square with a chevron pointing left or right.
void draw_step_button(const app::PointerFrame& pointer, ImDrawList* draw, Rect button,
                      bool pointing_right) {
    const bool inside = pointer.pos && button.contains(*pointer.pos);
    fill_rect(draw, button, 5, inside ? Rgba{90, 65, 40, 240} : Rgba{60, 44, 28, 240});
    stroke_rect(draw, button, 5, 1.5f, {160, 130, 90, 255});
    const Vec2 c = button.center();
    // The sign of dx mirrors the chevron. Pointing right, the strokes run from x - 5 to a tip at x
    // + 5 and back; with dx = -5 the tip lands at x - 5.
    const float dx = pointing_right ? 5 : -5;
    paint_line(draw, {c.x - dx, c.y - 9}, {c.x + dx, c.y}, 2.5f, kCaption);
    paint_line(draw, {c.x + dx, c.y}, {c.x - dx, c.y + 9}, 2.5f, kCaption);
}

} // namespace

// Paints from back to front: the modal box first, then figures and controls, and the focus outline
// last so that nothing here covers it. It takes the application state as const and handles no
// clicks itself.
void draw_update_panel(const app::LauncherApp& app, const app::StatusSnapshot& status,
                       const app::PointerFrame& pointer, ImDrawList* draw) {
    draw_modal_box(app, pointer, draw,
                   {panel::kBox, panel::kTitle, "Update", panel::kCloseZone, panel::kCross});

    const auto [first, second] = figure_lines(app, status);
    paint_text(draw, panel::kFiguresFirstLine, Anchor::Center, Family::Proportional, kFigureSize,
               kFigures, first);
    paint_text(draw, panel::kFiguresSecondLine, Anchor::Center, Family::Proportional, kFigureSize,
               kFigures, second);

    // An absent transfer gate counts as not paused.
    const bool paused = app.transfer_gate && app.transfer_gate->paused();
    // Resume stays enabled even when the status is ready, so a paused gate can still be released;
    // Pause needs a status that is not ready.
    draw_button(app, pointer, draw, panel::kPauseButton, paused ? "Resume" : "Pause",
                paused || !status.ready);

    paint_text(draw, panel::kLimitLabel, Anchor::Center, Family::Proportional, kFigureSize, kLabel,
               "Download speed limit");
    draw_step_button(pointer, draw, panel::kSlowerButton, false);
    paint_text(draw, panel::kLimitValue, Anchor::Center, Family::Proportional, 20, kCaption,
               app::limit_text(app.settings.download_limit_mb_per_s));
    draw_step_button(pointer, draw, panel::kFasterButton, true);

    // Offered when the status is ready and no restart is required, so it is greyed during an
    // update.
    draw_button(app, pointer, draw, panel::kRepairButton, "Verify and repair files",
                status.ready && !status.restart_required, 19);
    draw_button(app, pointer, draw, panel::kLogsButton, "Open the log folder", true, 19);

    draw_focus_outline(app, draw);
}

void draw_focus_outline(const app::LauncherApp& app, ImDrawList* draw) {
    // The fields draw their own outline; every other control gets the same one around it.
    if (!app.keyboard_focus || app::is_text_field(*app.keyboard_focus))
        return;
    // The negative shrink enlarges the rectangle by 3, placing the outline just outside the
    // control.
    stroke_rect(draw, app::control_rect(*app.keyboard_focus).shrink(-3), 6, 2,
                {220, 180, 110, 255});
}

} // namespace vxr::ui
