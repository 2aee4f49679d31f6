#include "ui/panels.hpp"

#include <imgui.h>
#include <imgui_internal.h> // SetNextWindowScroll
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "app/geometry.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

using app::LauncherApp;

// [SECTION] News and friends

void draw_news_panel(LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw) {
    Rect label = rect_of(app.layout, "news_label");
    paint_text(draw, label.center(), Anchor::Center, Family::Trajan, 24, {230, 200, 140, 255},
               "News");
    if (app.login_open)
        return;

    Rect panel = rect_of(app.layout, "news_panel");
    Rect content{{panel.min.x + 14, panel.min.y + 12}, {panel.max.x - 30, panel.max.y - 12}};
    ImGui::SetCursorScreenPos(im(content.min));
    if (app.news_slider_dragging)
        ImGui::SetNextWindowScroll(ImVec2(0, app.news_scroll));
    float max_scroll = 0;
    if (ImGui::BeginChild("news", ImVec2(content.width(), content.height()), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground)) {
        ImGui::PushTextWrapPos(content.width());
        for (const auto& line : status.news) {
            if (line.empty()) {
                ImGui::Dummy(ImVec2(0, 6));
                continue;
            }
            require_glyphs(line);
            app::NewsStyle style = app::news_line_style(line);
            ImGui::PushFont(font(Family::Proportional, style.size));
            ImGui::PushStyleColor(ImGuiCol_Text, paint_colour(style.colour));
            ImGui::TextUnformatted(line.data(), line.data() + line.size());
            ImGui::PopStyleColor();
            ImGui::PopFont();
        }
        ImGui::PopTextWrapPos();
        if (!app.news_slider_dragging)
            app.news_scroll = ImGui::GetScrollY();
        max_scroll = ImGui::GetScrollMaxY();
    }
    ImGui::EndChild();

    Rect slider = rect_of(app.layout, "news_slider");
    Rect thumb = app::news_thumb_rect(panel, slider, app.news_scroll, max_scroll);
    const float travel = app::news_thumb_travel(panel, slider);
    ImGui::SetCursorScreenPos(im(thumb.min));
    ImGui::InvisibleButton("news_thumb", ImVec2(thumb.width(), thumb.height()));
    if (ImGui::IsItemActivated())
        app.news_slider_dragging = true;
    if (app.news_slider_dragging && ImGui::IsItemActive() && travel > 0) {
        app.news_scroll = std::clamp(
            app.news_scroll + ImGui::GetIO().MouseDelta.y * max_scroll / travel, 0.0f, max_scroll);
    }
    if (ImGui::IsItemDeactivated())
        app.news_slider_dragging = false;
    if (app.textures.slider_news)
        paint_image(draw, app.textures.slider_news->id, thumb);
}

void draw_friends_panel(const LauncherApp& app, ImDrawList* draw) {
    paint_text(draw, rect_of(app.layout, "friends_title").center(), Anchor::Center,
               Family::Proportional, 15, {230, 215, 180, 255}, "Friends");
    paint_text(draw, rect_of(app.layout, "friends_panel").center(), Anchor::Center,
               Family::Proportional, 13, {180, 160, 130, 160}, "(coming soon)");
    if (app.textures.slider_friends)
        paint_image(draw, app.textures.slider_friends->id, rect_of(app.layout, "friends_slider"));
}

// [SECTION] Account row

std::optional<app::Action> draw_account_row(const LauncherApp& app,
                                            const app::PointerFrame& pointer, ImDrawList* draw) {
    std::optional<app::Action> asked;
    paint_text(draw, rect_of(app.layout, "login_label").center(), Anchor::Center,
               Family::Proportional, 15, {220, 195, 145, 255}, "Account");

    Rect field = rect_of(app.layout, "account_field");
    const Vec2 text_at{field.min.x + 14, field.center().y};
    const auto* signed_in = std::get_if<app::SignedIn>(&app.auth_state);
    if (signed_in) {
        paint_text(draw, text_at, Anchor::LeftCenter, Family::Proportional, 16,
                   {245, 230, 195, 255}, signed_in->display_name);
    } else {
        constexpr std::string_view kPrompt = "Signed out \u2014 need an account? Click ";
        paint_text(draw, text_at, Anchor::LeftCenter, Family::Proportional, 15,
                   {200, 180, 150, 200}, kPrompt);
        const float x = text_at.x + text_size(Family::Proportional, 15, kPrompt).x;
        const Vec2 size = text_size(Family::Trajan, 15, "HERE");
        const Rect box{{x, text_at.y + 4 - size.y * 0.5f},
                       {x + size.x, text_at.y + 4 + size.y * 0.5f}};
        const bool hover = pointer.pos && box.contains(*pointer.pos);
        const Rgba colour = hover ? Rgba{255, 245, 200, 255} : Rgba{245, 220, 165, 255};
        paint_text(draw, {x, text_at.y + 4}, Anchor::LeftCenter, Family::Trajan, 15, colour,
                   "HERE");
        paint_line(draw, {box.min.x, box.max.y + 3}, {box.max.x, box.max.y + 3}, 1.0f, colour);
        if (pointer.clicked && hover && !app.login_open)
            asked = app::Action::OpenEnrollmentPage;
    }

    Rect sign = rect_of(app.layout, "sign_button");
    const bool sign_hover = pointer.pos && sign.contains(*pointer.pos);
    paint_text(draw, sign.center(), Anchor::Center, Family::Proportional, 15,
               sign_hover ? Rgba{255, 245, 215, 255} : Rgba{235, 220, 180, 255},
               signed_in ? "Sign Out" : "Sign In");

    if (signed_in && app.account_menu_open) {
        Rect menu = app::account_dropdown_rect(app.layout);
        fill_rect(draw, menu, 6, {15, 10, 6, 240});
        stroke_rect(draw, menu, 6, 1, {160, 130, 90, 255});
        paint_text(draw, menu.center(), Anchor::Center, Family::Proportional, 14,
                   {220, 170, 130, 255}, "Sign Out");
    }
    return asked;
}

// [SECTION] Server selector, progress bar, PLAY

void draw_server_progress_play(const LauncherApp& app, const app::StatusSnapshot& status,
                               const app::PointerFrame& pointer, ImDrawList* draw) {
    paint_text(draw, rect_of(app.layout, "server_label").center(), Anchor::Center,
               Family::Proportional, 15, {220, 195, 145, 255}, "Server");
    struct Option {
        std::string_view key, caption;
        app::ServerChoice choice;
    };
    for (const Option& option : {Option{"server_global", "Global", app::ServerChoice::Global},
                                 Option{"server_testing", "Test", app::ServerChoice::Test}}) {
        Rect r = rect_of(app.layout, option.key);
        Vec2 c = r.center();
        Rgba colour = pointer.pos && r.contains(*pointer.pos) ? Rgba{220, 200, 165, 255}
                                                              : Rgba{190, 170, 140, 255};
        if (app.server_choice == option.choice) {
            for (Vec2 d : {Vec2{1.5f, 0}, Vec2{-1.5f, 0}, Vec2{0, 1.5f}, Vec2{0, -1.5f}})
                paint_text(draw, {c.x + d.x, c.y + d.y}, Anchor::Center, Family::Proportional, 20,
                           {110, 240, 130, 28}, option.caption);
            colour = {220, 255, 200, 255};
        }
        paint_text(draw, c, Anchor::Center, Family::Proportional, 20, colour, option.caption);
    }

    Rect bar = rect_of(app.layout, "progress_bar");
    if (auto fill = app::progress_fill(bar, status.progress))
        fill_rect(draw, *fill, 4, {180, 140, 90, 220});
    if (!status.status.empty())
        paint_text(draw, bar.center(), Anchor::Center, Family::Proportional, 13,
                   {245, 225, 175, 255}, status.status);
    (void)rect_of(app.layout, "settings_gear"); // painted into the art; inert

    Rect play = rect_of(app.layout, "play_button");
    const bool enabled = std::holds_alternative<app::SignedIn>(app.auth_state) && status.ready;
    const auto& image = enabled ? app.textures.play_active : app.textures.play_inactive;
    if (image)
        paint_image(draw, image->id, play);
    paint_text(draw, play.center(), Anchor::Center, Family::Proportional, 34,
               enabled ? Rgba{220, 195, 145, 255} : Rgba{70, 60, 45, 200}, "PLAY");
}

// [SECTION] Sign-in dialog

namespace {

struct DialogField {
    app::TextField kind;
    Rect rect;
    const char* id;
    const char* hint;
};

constexpr DialogField kEmailField{app::TextField::Email, app::dialog::kEmailField, "##email",
                                  "Email"};
constexpr DialogField kPasswordField{app::TextField::Password, app::dialog::kPasswordField,
                                     "##password", "Password"};

// A single-line editor over a painted field; returns true when Enter was pressed in it.
// It takes the keyboard when the state asks for it, and only reads while nothing is busy.
bool draw_text_field(ImDrawList* draw, const DialogField& field, std::string& text,
                     const LauncherApp& app) {
    const Rect r = field.rect;
    const bool enabled = !app.busy;
    fill_rect(draw, r, 4, {15, 10, 6, 200});
    const float cy = r.center().y;
    ImGui::SetCursorScreenPos(ImVec2(r.min.x + 10, cy - 11));
    ImGui::PushFont(font(Family::Proportional, 15));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, paint_colour({230, 215, 185, 255}));
    ImGui::SetNextItemWidth(r.width() - 20);
    if (app.focus_request == field.kind)
        ImGui::SetKeyboardFocusHere();
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (field.kind == app::TextField::Password)
        flags |= ImGuiInputTextFlags_Password;
    if (!enabled)
        flags |= ImGuiInputTextFlags_ReadOnly;
    bool entered = ImGui::InputTextWithHint(field.id, field.hint, &text, flags);
    require_glyphs(text);
    const bool focused = ImGui::IsItemActive();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    ImGui::PopFont();
    stroke_rect(draw, r, 4, 1.5f, focused ? Rgba{220, 180, 110, 255} : Rgba{120, 100, 70, 180});
    return entered && enabled;
}

void draw_spinner(ImDrawList* draw, Vec2 centre, float radius, Rgba colour) {
    const float t = static_cast<float>(ImGui::GetTime());
    const float start = t * 6.0f;
    draw->PathArcTo(im(centre), radius, start, start + 4.2f, 24);
    draw->PathStroke(paint_colour(colour), 0, 3.0f);
}

} // namespace

std::optional<app::Action> draw_sign_in_dialog(LauncherApp& app, const app::PointerFrame& pointer,
                                               ImDrawList* draw) {
    fill_rect(draw, rect(0, 0, kWindowWidth, kWindowHeight), 0, {0, 0, 0, 180});
    if (app.textures.content_box) {
        paint_image(draw, app.textures.content_box->id, app::dialog::kBox);
    } else {
        fill_rect(draw, app::dialog::kBox, 10, {28, 22, 16, 245});
        stroke_rect(draw, app::dialog::kBox, 10, 1.5f, {160, 130, 90, 255});
    }
    paint_text(draw, {640, 224}, Anchor::Center, Family::Trajan, 26, {220, 195, 145, 255},
               "Sign In");

    const bool cross_hover = pointer.pos && app::dialog::kCloseZone.contains(*pointer.pos);
    const Rgba cross = cross_hover ? Rgba{240, 130, 130, 255} : Rgba{180, 150, 110, 255};
    paint_line(draw, {826, 192}, {842, 208}, 2, cross);
    paint_line(draw, {842, 192}, {826, 208}, 2, cross);

    const bool email_enter = draw_text_field(draw, kEmailField, app.email, app);
    const bool password_enter = draw_text_field(draw, kPasswordField, app.password, app);
    app.focus_request.reset(); // honoured by the field it named
    // A single-line field gives up focus on Enter: from e-mail move on to the password,
    // from the password submit.
    std::optional<app::Action> asked;
    if (email_enter)
        asked = app::Action::MoveFocusToPassword;
    else if (password_enter)
        asked = app::Action::SubmitSignIn;

    const Rect button = app::dialog::kSignInButton;
    const bool inside = pointer.pos && button.contains(*pointer.pos);
    if (app.busy) {
        if (app.textures.button_normal)
            paint_image(draw, app.textures.button_normal->id, button, {150, 150, 150, 255});
        draw_spinner(draw, {640, 443}, 19.25f * 0.8f, {245, 230, 200, 255});
    } else {
        const auto& image = inside && pointer.primary_down ? app.textures.button_pressed
                            : inside                       ? app.textures.button_hover
                                                           : app.textures.button_normal;
        if (image)
            paint_image(draw, image->id, button);
        paint_text(draw, {640, 441}, Anchor::Center, Family::Proportional, 22, {245, 230, 200, 255},
                   "Sign In");
    }

    const Rect glyph = app::dialog::kBrowserButton;
    const bool glyph_hover = pointer.pos && glyph.contains(*pointer.pos);
    const Rgba tint = app.busy               ? Rgba{120, 120, 120, 180}
                      : !glyph_hover         ? Rgba{95, 200, 130, 255}
                      : pointer.primary_down ? Rgba{60, 150, 95, 255}
                                             : Rgba{120, 230, 160, 255};
    if (app.textures.browser_glyph)
        paint_image(draw, app.textures.browser_glyph->id, glyph, tint);

    if (const auto* error = std::get_if<app::AuthError>(&app.auth_state)) {
        paint_text(draw, {640, 585}, Anchor::Center, Family::Proportional, 16, {0, 0, 0, 200},
                   error->message);
        paint_text(draw, {640, 584}, Anchor::Center, Family::Proportional, 16, {245, 130, 130, 255},
                   error->message);
        paint_text(draw, {641, 584}, Anchor::Center, Family::Proportional, 16, {245, 130, 130, 255},
                   error->message);
    }
    return asked;
}

} // namespace vxr::ui
