/*
 * Paints the launcher's panels for one frame onto an ImDrawList, from the state in LauncherApp and
 * a StatusSnapshot. ImGui widgets serve the news scroll and the dialog's two editors; the rest is
 * painted directly, with hover looks found by testing the pointer against layout rectangles. The
 * account row and the sign-in dialog do not carry out requests themselves but return an optional
 * app::Action to the caller. Textures are optional: a missing one is skipped or, for the dialog's
 * box, replaced by drawn shapes.
 */
#include "ui/panels.hpp"

#include <imgui.h>
#include <imgui_internal.h> // SetNextWindowScroll
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/geometry.hpp"
#include "app/layout.hpp"
#include "app/text_fit.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

using app::LauncherApp;
namespace dialog = app::layout::dialog;

namespace {

// The returned callable holds its own copies of family and size, so it can be passed on after this
// call ends. Measure with the same family and size that will be painted, or fitted text will not
// match its room.
app::MeasureText measure(Family family, float size) {
    return [family, size](std::string_view text) { return text_size(family, size, text).x; };
}

// The arc spans 4.2 radians, about 240 degrees, and its start advances 6 radians a second, so a
// turn takes about 1.05 seconds. The angle comes from the clock, so there is no state to keep and
// the speed does not depend on the frame rate.
void draw_spinner(ImDrawList* draw, Vec2 centre, float radius, Rgba colour) {
    const float t = static_cast<float>(ImGui::GetTime());
    const float start = t * 6.0f;
    draw->PathArcTo(im(centre), radius, start, start + 4.2f, 24);
    draw->PathStroke(paint_colour(colour), 0, 3.0f);
}

} // namespace

// [SECTION] News and friends

void draw_news_panel(LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw) {
    Rect label = app::layout::kNewsLabel;
    paint_text(draw, label.center(), Anchor::Center, Family::Trajan, 24, {230, 200, 140, 255},
               "News");
    // The title stays visible while the dialog is open, but no news widget is submitted that could
    // take the mouse.
    if (app.login_open)
        return;

    Rect panel = app::layout::kNewsPanel;
    Rect content{{panel.min.x + 14, panel.min.y + 12}, {panel.max.x - 30, panel.max.y - 12}};
    ImGui::SetCursorScreenPos(im(content.min));
    if (app.news_slider_dragging)
        ImGui::SetNextWindowScroll(ImVec2(0, app.news_scroll));
    float max_scroll = 0;
    if (ImGui::BeginChild("news", ImVec2(content.width(), content.height()), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground)) {
        // The wrap position is measured from the child window's own left edge, so the content
        // width serves as the wrap column.
        ImGui::PushTextWrapPos(content.width());
        for (const auto& line : status.news) {
            if (line.empty()) {
                ImGui::Dummy(ImVec2(0, 6));
                continue;
            }
            app::NewsStyle style = app::news_line_style(line);
            ImGui::PushFont(font(Family::Proportional, style.size));
            ImGui::PushStyleColor(ImGuiCol_Text, paint_colour(style.colour));
            flow_text(line);
            ImGui::PopStyleColor();
            ImGui::PopFont();
        }
        ImGui::PopTextWrapPos();
        // Skipped during a drag, when news_scroll belongs to the thumb and must not be overwritten
        // by the child's value.
        if (!app.news_slider_dragging)
            app.news_scroll = ImGui::GetScrollY();
        max_scroll = ImGui::GetScrollMaxY();
    }
    // ImGui requires EndChild whatever BeginChild returned, so it stands outside the condition.
    ImGui::EndChild();

    Rect slider = app::layout::kNewsSlider;
    // Computed before this frame's mouse movement is applied, so a drag shows in both thumb and
    // text from the next frame.
    Rect thumb = app::news_thumb_rect(panel, slider, app.news_scroll, max_scroll);
    const float travel = app::news_thumb_travel(panel, slider);
    ImGui::SetCursorScreenPos(im(thumb.min));
    // The IsItem queries below refer to the last item submitted, so no other widget may come
    // between them and this button.
    ImGui::InvisibleButton("news_thumb", ImVec2(thumb.width(), thumb.height()));
    if (ImGui::IsItemActivated())
        app.news_slider_dragging = true;
    if (app.news_slider_dragging && ImGui::IsItemActive() && travel > 0) {
        // Thumb movement is scaled up to text movement: with max_scroll 450 and a travel of 150, 4
        // points of mouse movement scroll 12. The clamp keeps the offset between 0 and the end of
        // the text.
        app.news_scroll = std::clamp(
            app.news_scroll + ImGui::GetIO().MouseDelta.y * max_scroll / travel, 0.0f, max_scroll);
    }
    if (ImGui::IsItemDeactivated())
        app.news_slider_dragging = false;
    if (app.textures.slider_news)
        paint_image(draw, app.textures.slider_news->id, thumb);
}

void draw_friends_panel(const LauncherApp& app, ImDrawList* draw) {
    paint_text(draw, app::layout::kFriendsTitle.center(), Anchor::Center, Family::Proportional, 15,
               {230, 215, 180, 255}, "Friends");
    paint_text(draw, app::layout::kFriendsPanel.center(), Anchor::Center, Family::Proportional, 13,
               {180, 160, 130, 160}, "(coming soon)");
    // Unlike the news thumb, this image has a fixed rectangle and no button beneath it.
    if (app.textures.slider_friends)
        paint_image(draw, app.textures.slider_friends->id, app::layout::kFriendsSlider);
}

// [SECTION] Account row

namespace {

constexpr std::string_view kSignupPrompt = "Signed out \u2014 need an account? Click ";
constexpr std::string_view kSignupLink = "HERE";
// Room kept between text and the right edge of the account field's frame.
constexpr float kFieldTextMargin = 8;

// The sign-up prompt, on one line when it fits the field with its link, else broken before
// the link onto two lines that both fit; returns the link's box. The link sits 4 points
// lower than the prompt's line and is underlined 3 points below its box.
std::optional<Rect> draw_signup_prompt(ImDrawList* draw, Vec2 at, float room) {
    constexpr Rgba kPromptColour{200, 180, 150, 200};
    const Vec2 link = text_size(Family::Trajan, 15, kSignupLink);
    const auto prompt_width = measure(Family::Proportional, 15);
    // For a link 16 points high on a line centred at y 100, the box runs from 96 to 112.
    auto link_box = [&](float x, float line_y) {
        return Rect{{x, line_y + 4 - link.y * 0.5f}, {x + link.x, line_y + 4 + link.y * 0.5f}};
    };
    // An exact fit counts: a 250-point prompt and a 40-point link stay on one line in a room of
    // 290.
    if (prompt_width(kSignupPrompt) + link.x <= room) {
        paint_text(draw, at, Anchor::LeftCenter, Family::Proportional, 15, kPromptColour,
                   kSignupPrompt);
        return link_box(at.x + prompt_width(kSignupPrompt), at.y);
    }
    auto lines = app::break_before_link(kSignupPrompt, room, link.x, prompt_width);
    // When no break fits, nothing is painted, and the caller has no link to draw or to test for a
    // press.
    if (!lines)
        return std::nullopt;
    // Two lines of 15 points around the field's centre: the second line's link and its
    // underline end just inside the frame.
    const float line_height = text_size(Family::Proportional, 15, "Hg").y;
    // With a line height of 15 the two centres lie 11 points above and 4 points below at.y; the
    // shift of 3.5 upwards makes up for the lowered link.
    const Vec2 first{at.x, at.y - line_height * 0.5f - 3.5f};
    const Vec2 second{at.x, at.y + line_height * 0.5f - 3.5f};
    paint_text(draw, first, Anchor::LeftCenter, Family::Proportional, 15, kPromptColour,
               lines->first);
    paint_text(draw, second, Anchor::LeftCenter, Family::Proportional, 15, kPromptColour,
               lines->second);
    // Only the position is returned; draw_account_row paints the link, because its colour depends
    // on the pointer.
    return link_box(second.x + prompt_width(lines->second), second.y);
}

} // namespace

// Paints the account label, the name or sign-up prompt, the sign button's caption and the open
// dropdown. The one action it can return is OpenEnrollmentPage; the sign button and the dropdown
// are painted without reporting presses.
std::optional<app::Action> draw_account_row(const LauncherApp& app,
                                            const app::PointerFrame& pointer, ImDrawList* draw) {
    std::optional<app::Action> asked;
    paint_text(draw, app::layout::kLoginLabel.center(), Anchor::Center, Family::Proportional, 15,
               {220, 195, 145, 255}, "Account");

    Rect field = app::layout::kAccountField;
    const Vec2 text_at{field.min.x + 14, field.center().y};
    // For a field from x 100 to 400 the text starts at 114 and has 400 - 8 - 114 = 278 points of
    // room.
    const float room = field.max.x - kFieldTextMargin - text_at.x;
    // Any other state, AuthError included, gives null and is shown as signed out.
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
        // Receives the box just laid out, so the area that responds follows the link whether the
        // prompt took one line or two.
        if (app::opens_enrollment_page(app, pointer, *link))
            asked = app::Action::OpenEnrollmentPage;
    }

    Rect sign = app::layout::kSignButton;
    const bool sign_hover = pointer.pos && sign.contains(*pointer.pos);
    paint_text(draw, sign.center(), Anchor::Center, Family::Proportional, 15,
               sign_hover ? Rgba{255, 245, 215, 255} : Rgba{235, 220, 180, 255},
               signed_in ? "Sign Out" : "Sign In");

    // Both conditions are needed: a menu flag still set after signing out must not show the
    // dropdown.
    if (signed_in && app.account_menu_open) {
        Rect menu = app::layout::kAccountDropdown;
        fill_rect(draw, menu, 6, {15, 10, 6, 240});
        stroke_rect(draw, menu, 6, 1, {160, 130, 90, 255});
        paint_text(draw, menu.center(), Anchor::Center, Family::Proportional, 14,
                   {220, 170, 130, 255}, "Sign Out");
    }
    return asked;
}

// [SECTION] Server selector, progress bar, PLAY

// The caption stays clear of the bar's frame and the gear at its end.
constexpr float kCaptionInset = 14;

void draw_server_progress_play(const LauncherApp& app, const app::StatusSnapshot& status,
                               const app::PointerFrame& pointer, ImDrawList* draw) {
    paint_text(draw, app::layout::kServerLabel.center(), Anchor::Center, Family::Proportional, 15,
               {220, 195, 145, 255}, "Server");
    struct Option {
        std::string_view caption;
        app::ServerChoice choice;
        Rect zone;
    };
    // Caption, choice and zone sit together, so the loop paints and highlights each option from a
    // single entry.
    static constexpr Option kOptions[] = {
        {"Global", app::ServerChoice::Global, app::layout::kServerGlobal},
        {"Test", app::ServerChoice::Test, app::layout::kServerTesting},
    };
    for (const Option& option : kOptions) {
        const Rect r = option.zone;
        const Vec2 c = r.center();
        Rgba colour = pointer.pos && r.contains(*pointer.pos) ? Rgba{220, 200, 165, 255}
                                                              : Rgba{190, 170, 140, 255};
        // Four faint copies, 1.5 points to each side, form a glow and must be painted before the
        // caption that covers them. The chosen colour replaces the hover colour.
        if (app.server_choice == option.choice) {
            for (Vec2 d : {Vec2{1.5f, 0}, Vec2{-1.5f, 0}, Vec2{0, 1.5f}, Vec2{0, -1.5f}})
                paint_text(draw, {c.x + d.x, c.y + d.y}, Anchor::Center, Family::Proportional, 20,
                           {110, 240, 130, 28}, option.caption);
            colour = {220, 255, 200, 255};
        }
        paint_text(draw, c, Anchor::Center, Family::Proportional, 20, colour, option.caption);
    }

    Rect bar = app::layout::kProgressBar;
    // The fill is painted before the caption so that the text stays on top; when progress_fill
    // gives no rectangle, the bar is left as it is.
    if (auto fill = app::progress_fill(bar, status.progress))
        fill_rect(draw, *fill, 4, {180, 140, 90, 220});
    if (const std::string caption = app::progress_caption(app, status); !caption.empty()) {
        // File names can be long: the middle goes, the name's end stays readable.
        const float room = bar.width() - 2 * kCaptionInset;
        // The inset is taken off both ends because the caption is centred: a bar 300 points wide
        // leaves 272.
        paint_text(
            draw, bar.center(), Anchor::Center, Family::Proportional, 13, {245, 225, 175, 255},
            app::fit_text(caption, room, measure(Family::Proportional, 13), app::Elide::Middle));
    }
    // The settings gear (app::layout::kSettingsGear) is painted into the art and inert.

    Rect play = app::layout::kPlayButton;
    // One answer picks both the image and the caption's colour, so the two cannot disagree. The
    // caption is painted even when the image is missing.
    const bool enabled = app::play_enabled(app, status);
    const auto& image = enabled ? app.textures.play_active : app.textures.play_inactive;
    if (image)
        paint_image(draw, image->id, play);
    paint_text(draw, play.center(), Anchor::Center, Family::Proportional, 34,
               enabled ? Rgba{220, 195, 145, 255} : Rgba{70, 60, 45, 200}, "PLAY");
    // A ticket on its way: the button shows that the press was taken.
    if (app.ticket_request == app::TicketRequest::InFlight)
        draw_spinner(draw, app::layout::kPlaySpinner, 11, {220, 195, 145, 255});
}

// [SECTION] Sign-in dialog

namespace {

// The fixed part of an editor; its text lives in LauncherApp. The kind selects password masking
// and is matched against focus requests.
struct DialogField {
    app::TextField kind;
    Rect rect;
    // The leading ## keeps ImGui from showing a label. The string also identifies the widget, so
    // the two fields need different ones.
    const char* id;
    const char* hint;
};

// Room kept between the dialog's frame and text laid out to its width.
constexpr float kDialogTextMargin = 20;

constexpr DialogField kEmailField{app::TextField::Email, dialog::kEmailField, "##email", "Email"};
constexpr DialogField kPasswordField{app::TextField::Password, dialog::kPasswordField, "##password",
                                     "Password"};

// A single-line editor over a painted field; returns true when Enter was pressed in it.
// While a request runs the field is disabled: no focus, caret or selection, and a focus
// request waits until it is enabled again.
bool draw_text_field(ImDrawList* draw, const DialogField& field, std::string& text,
                     LauncherApp& app) {
    const Rect r = field.rect;
    const bool enabled = !app.busy;
    fill_rect(draw, r, 4, {15, 10, 6, 200});
    const float cy = r.center().y;
    ImGui::SetCursorScreenPos(ImVec2(r.min.x + 10, cy - 11));
    // ImGui masks a password with asterisks, which password_font remaps to bullets. It is a
    // separate font, so an asterisk typed in the e-mail field still looks like one.
    ImGui::PushFont(field.kind == app::TextField::Password ? password_font()
                                                           : font(Family::Proportional, 15));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, paint_colour({230, 215, 185, 255}));
    // The editor starts 10 points inside the field and is 20 narrower, which leaves 10 free on the
    // right as well.
    ImGui::SetNextItemWidth(r.width() - 20);
    // Releases focus held from before the request began. GetID must run under the same window and
    // ID stack as the InputText below, or the two IDs would not match.
    if (!enabled && ImGui::GetActiveID() == ImGui::GetID(field.id))
        ImGui::ClearActiveID();
    // SetKeyboardFocusHere acts on the next widget, so no other may be submitted before the
    // InputText. The request is cleared only when it is used, which lets it survive a busy spell.
    if (enabled && app.focus_request == field.kind) {
        ImGui::SetKeyboardFocusHere();
        app.focus_request.reset();
    }
    // With this flag InputText returns true on Enter rather than on each edit.
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (field.kind == app::TextField::Password)
        flags |= ImGuiInputTextFlags_Password;
    ImGui::BeginDisabled(!enabled);
    bool entered = ImGui::InputTextWithHint(field.id, field.hint, &text, flags);
    // Records the typed characters so that a later refresh_fonts can add glyphs the atlas lacks.
    require_glyphs(text);
    // Asks about the last item submitted, so it must directly follow the InputText; the result
    // picks the frame's colour.
    const bool focused = ImGui::IsItemActive();
    ImGui::EndDisabled();
    // The counts match the two colours and two style variables pushed above; a mismatch would leak
    // styles into later widgets.
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    stroke_rect(draw, r, 4, 1.5f, focused ? Rgba{220, 180, 110, 255} : Rgba{120, 100, 70, 180});
    return entered && enabled;
}

// The message under the dialog, wrapped to the dialog's width: a shadow one point lower,
// then the text twice, one point apart, which thickens it. The first line keeps its place.
void draw_dialog_error(ImDrawList* draw, std::string_view message) {
    constexpr float kSize = 16;
    constexpr std::size_t kMaxLines = 3;
    // A box 400 points wide leaves 360 for a line. Text that needs more than kMaxLines lines is
    // left to wrap_text to limit.
    const float room = dialog::kBox.width() - 2 * kDialogTextMargin;
    const float line_height = text_size(Family::Proportional, kSize, "Hg").y;
    const auto lines =
        app::wrap_text(message, room, measure(Family::Proportional, kSize), kMaxLines);
    const float x = dialog::kErrorFirstLine.x;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Lines grow downwards from the fixed first one: with a line height of 16 they are centred
        // 0, 16 and 32 points below it.
        const float y = dialog::kErrorFirstLine.y + static_cast<float>(i) * line_height;
        paint_text(draw, {x, y + 1}, Anchor::Center, Family::Proportional, kSize, {0, 0, 0, 200},
                   lines[i]);
        paint_text(draw, {x, y}, Anchor::Center, Family::Proportional, kSize, {245, 130, 130, 255},
                   lines[i]);
        paint_text(draw, {x + 1, y}, Anchor::Center, Family::Proportional, kSize,
                   {245, 130, 130, 255}, lines[i]);
    }
}

} // namespace

// Paints from back to front: the shade over the screen, the box, then its contents. The actions it
// returns come from Enter in the editors; the close cross, the button and the browser glyph only
// change their looks here.
std::optional<app::Action> draw_sign_in_dialog(LauncherApp& app, const app::PointerFrame& pointer,
                                               ImDrawList* draw) {
    fill_rect(draw, app::layout::kScreen, 0, {0, 0, 0, 180});
    if (app.textures.content_box) {
        paint_image(draw, app.textures.content_box->id, dialog::kBox);
    } else {
        fill_rect(draw, dialog::kBox, 10, {28, 22, 16, 245});
        stroke_rect(draw, dialog::kBox, 10, 1.5f, {160, 130, 90, 255});
    }
    paint_text(draw, dialog::kTitle, Anchor::Center, Family::Trajan, 26, {220, 195, 145, 255},
               "Sign In");

    const bool cross_hover = pointer.pos && dialog::kCloseZone.contains(*pointer.pos);
    const Rgba cross = cross_hover ? Rgba{240, 130, 130, 255} : Rgba{180, 150, 110, 255};
    const Rect glyph_cross = dialog::kCross;
    paint_line(draw, glyph_cross.min, glyph_cross.max, 2, cross);
    paint_line(draw, {glyph_cross.max.x, glyph_cross.min.y}, {glyph_cross.min.x, glyph_cross.max.y},
               2, cross);

    // Both calls are stored before either result is tested, because each one also submits its
    // editor. Calling them inside the conditions below would leave out the password field on the
    // frame where Enter is pressed in the e-mail field.
    const bool email_enter = draw_text_field(draw, kEmailField, app.email, app);
    const bool password_enter = draw_text_field(draw, kPasswordField, app.password, app);
    // A single-line field gives up focus on Enter: from e-mail move on to the password,
    // from the password submit.
    std::optional<app::Action> asked;
    if (email_enter)
        asked = app::Action::MoveFocusToPassword;
    else if (password_enter)
        asked = app::Action::SubmitSignIn;

    const Rect button = dialog::kSignInButton;
    const bool inside = pointer.pos && button.contains(*pointer.pos);
    // While a request runs, a grey tint and a spinner replace the caption and the hover and
    // pressed looks, wherever the pointer is.
    if (app.busy) {
        if (app.textures.button_normal)
            paint_image(draw, app.textures.button_normal->id, button, {150, 150, 150, 255});
        draw_spinner(draw, dialog::kSignInSpinner, 19.25f * 0.8f, {245, 230, 200, 255});
    } else {
        // The pressed look needs the pointer inside as well, so holding the button and moving off
        // shows the normal image.
        const auto& image = inside && pointer.primary_down ? app.textures.button_pressed
                            : inside                       ? app.textures.button_hover
                                                           : app.textures.button_normal;
        if (image)
            paint_image(draw, image->id, button);
        paint_text(draw, dialog::kSignInCaption, Anchor::Center, Family::Proportional, 22,
                   {245, 230, 200, 255}, "Sign In");
    }

    const Rect glyph = dialog::kBrowserButton;
    const bool glyph_hover = pointer.pos && glyph.contains(*pointer.pos);
    // The order of the tests matters: busy wins over the pointer, and the pressed tint is reached
    // only when the glyph is hovered.
    const Rgba tint = app.busy               ? Rgba{120, 120, 120, 180}
                      : !glyph_hover         ? Rgba{95, 200, 130, 255}
                      : pointer.primary_down ? Rgba{60, 150, 95, 255}
                                             : Rgba{120, 230, 160, 255};
    if (app.textures.browser_glyph)
        paint_image(draw, app.textures.browser_glyph->id, glyph, tint);

    // The message is read from auth_state itself, so it disappears as soon as the state holds
    // something else.
    if (const auto* error = std::get_if<app::AuthError>(&app.auth_state))
        draw_dialog_error(draw, error->message);
    return asked;
}

} // namespace vxr::ui
