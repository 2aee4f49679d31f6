#include <optional>
#include <string_view>
#include <variant>

#include "app/controls.hpp"
#include "app/layout.hpp"
#include "app/text_fit.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

constexpr std::string_view kSignupPrompt = "Signed out \u2014 need an account? Click ";
constexpr std::string_view kSignupLink = "HERE";
// Where the field's text begins, past the left edge of its frame.
constexpr float kFieldTextIndent = 14;
// Room kept between text and the right edge of the account field's frame.
constexpr float kFieldTextMargin = 8;

// The sign-up prompt, on one line when it fits the field with its link, else broken before
// the link onto two lines that both fit; returns the link's box. The link sits 4 points
// lower than the prompt's line and is underlined 3 points below its box.
std::optional<Rect> draw_signup_prompt(ImDrawList* draw, Vec2 at, float room) {
    constexpr Rgba kPromptColour{200, 180, 150, 200};
    const Vec2 link = text_size(Family::Trajan, 15, kSignupLink);
    const auto prompt_width = measure(Family::Proportional, 15);
    auto link_box = [&](float x, float line_y) {
        return Rect{{x, line_y + 4 - link.y * 0.5f}, {x + link.x, line_y + 4 + link.y * 0.5f}};
    };
    if (prompt_width(kSignupPrompt) + link.x <= room) {
        paint_text(draw, at, Anchor::LeftCenter, Family::Proportional, 15, kPromptColour,
                   kSignupPrompt);
        return link_box(at.x + prompt_width(kSignupPrompt), at.y);
    }
    auto lines = app::break_before_link(kSignupPrompt, room, link.x, prompt_width);
    if (!lines)
        return std::nullopt;
    // Two lines of 15 points around the field's centre: the second line's link and its
    // underline end just inside the frame.
    const float line_height = text_size(Family::Proportional, 15, "Hg").y;
    const Vec2 first{at.x, at.y - line_height * 0.5f - 3.5f};
    const Vec2 second{at.x, at.y + line_height * 0.5f - 3.5f};
    paint_text(draw, first, Anchor::LeftCenter, Family::Proportional, 15, kPromptColour,
               lines->first);
    paint_text(draw, second, Anchor::LeftCenter, Family::Proportional, 15, kPromptColour,
               lines->second);
    return link_box(second.x + prompt_width(lines->second), second.y);
}

} // namespace

std::optional<app::Action> draw_account_row(const app::LauncherApp& app,
                                            const app::PointerFrame& pointer, ImDrawList* draw) {
    std::optional<app::Action> asked;
    paint_text(draw, app::layout::kLoginLabel.center(), Anchor::Center, Family::Proportional, 15,
               {220, 195, 145, 255}, "Account");

    const Rect field = app::layout::kAccountField;
    const Vec2 text_at{field.min.x + kFieldTextIndent, field.center().y};
    const float room = field.max.x - kFieldTextMargin - text_at.x;
    const auto* signed_in = std::get_if<app::SignedIn>(&app.auth_state);
    if (signed_in) {
        paint_text(draw, text_at, Anchor::LeftCenter, Family::Proportional, 16,
                   {245, 230, 195, 255},
                   app::fit_text(signed_in->display_name, room, measure(Family::Proportional, 16)));
    } else if (auto link = draw_signup_prompt(draw, text_at, room)) {
        const bool hover = pointer.pos && link->contains(*pointer.pos);
        const Rgba colour = hover ? Rgba{255, 245, 200, 255} : Rgba{245, 220, 165, 255};
        paint_text(draw, {link->min.x, link->center().y}, Anchor::LeftCenter, Family::Trajan, 15,
                   colour, kSignupLink);
        paint_line(draw, {link->min.x, link->max.y + 3}, {link->max.x, link->max.y + 3}, 1.0f,
                   colour);
        if (app::opens_enrollment_page(app, pointer, *link))
            asked = app::Action::OpenEnrollmentPage;
    }

    const Rect sign = app::layout::kSignButton;
    const bool sign_hover = pointer.pos && sign.contains(*pointer.pos);
    paint_text(draw, sign.center(), Anchor::Center, Family::Proportional, 15,
               sign_hover ? Rgba{255, 245, 215, 255} : Rgba{235, 220, 180, 255},
               signed_in ? "Sign Out" : "Sign In");

    if (signed_in && app.account_menu_open) {
        const Rect menu = app::layout::kAccountDropdown;
        fill_rect(draw, menu, 6, {15, 10, 6, 240});
        stroke_rect(draw, menu, 6, 1, {160, 130, 90, 255});
        paint_text(draw, menu.center(), Anchor::Center, Family::Proportional, 14,
                   {220, 170, 130, 255}, "Sign Out");
    }
    return asked;
}

} // namespace vxr::ui
