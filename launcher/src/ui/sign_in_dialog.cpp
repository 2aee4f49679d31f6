#include <imgui.h>
#include <imgui_internal.h> // GetActiveID, ClearActiveID, PushItemFlag
#include <imgui_stdlib.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/keyboard.hpp"
#include "app/layout.hpp"
#include "app/text_fit.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace dialog = app::layout::dialog;

namespace {

struct DialogField {
    app::TextField kind;
    Rect rect;
    const char* id;
    const char* hint;
};

// Room kept between the dialog's frame and text laid out to its width.
constexpr float kDialogTextMargin = 20;
// The editor inside a field's frame: padded on both sides, its top this far above the
// field's middle line.
constexpr float kEditorIndent = 10;
constexpr float kEditorAboveMiddle = 11;

constexpr DialogField kEmailField{app::TextField::Email, dialog::kEmailField, "##email", "Email"};
constexpr DialogField kPasswordField{app::TextField::Password, dialog::kPasswordField, "##password",
                                     "Password"};

// A single-line editor over a painted field; returns true when Enter was pressed in it.
// While a request runs the field is disabled: no focus, caret or selection, and a focus
// request waits until it is enabled again.
bool draw_text_field(ImDrawList* draw, const DialogField& field, std::string& text,
                     app::LauncherApp& app) {
    const Rect r = field.rect;
    const bool enabled = !app::is_busy(app.request);
    fill_rect(draw, r, 4, {15, 10, 6, 200});
    const float cy = r.center().y;
    ImGui::SetCursorScreenPos(ImVec2(r.min.x + kEditorIndent, cy - kEditorAboveMiddle));
    ImGui::PushFont(field.kind == app::TextField::Password ? password_font()
                                                           : font(Family::Proportional, 15));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 2));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, IM_COL32(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, paint_colour({230, 215, 185, 255}));
    ImGui::SetNextItemWidth(r.width() - 2 * kEditorIndent);
    if (!enabled && ImGui::GetActiveID() == ImGui::GetID(field.id))
        ImGui::ClearActiveID();
    if (enabled && app.focus_request == field.kind) {
        ImGui::SetKeyboardFocusHere();
        app.focus_request.reset();
    }
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_EnterReturnsTrue;
    if (field.kind == app::TextField::Password)
        flags |= ImGuiInputTextFlags_Password;
    ImGui::BeginDisabled(!enabled);
    // Tab is the dialog's (app/keyboard.hpp), which reaches the buttons too: the toolkit's own
    // tabbing, which knows only the two fields, must not move the focus as well.
    ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
    bool entered = ImGui::InputTextWithHint(field.id, field.hint, &text, flags);
    ImGui::PopItemFlag();
    require_glyphs(text);
    const bool focused = ImGui::IsItemActive();
    if (focused)
        app.keyboard_focus = field.kind == app::TextField::Email ? app::Control::EmailField
                                                                 : app::Control::PasswordField;
    ImGui::EndDisabled();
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
    const float room = dialog::kBox.width() - 2 * kDialogTextMargin;
    const float line_height = text_size(Family::Proportional, kSize, "Hg").y;
    const auto lines =
        app::wrap_text(message, room, measure(Family::Proportional, kSize), kMaxLines);
    const float x = dialog::kErrorFirstLine.x;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const float y = dialog::kErrorFirstLine.y + static_cast<float>(i) * line_height;
        paint_text(draw, {x, y + 1}, Anchor::Center, Family::Proportional, kSize, {0, 0, 0, 200},
                   lines[i]);
        paint_text(draw, {x, y}, Anchor::Center, Family::Proportional, kSize, {245, 130, 130, 255},
                   lines[i]);
        paint_text(draw, {x + 1, y}, Anchor::Center, Family::Proportional, kSize,
                   {245, 130, 130, 255}, lines[i]);
    }
}

// The Sign In button: greyed with a spinner while a request runs.
void draw_sign_in_button(const app::LauncherApp& app, const app::PointerFrame& pointer,
                         ImDrawList* draw) {
    const Rect button = dialog::kSignInButton;
    const bool inside = pointer.pos && button.contains(*pointer.pos);
    if (app::is_busy(app.request)) {
        if (app.textures.button_normal)
            paint_image(draw, app.textures.button_normal->id, button, {150, 150, 150, 255});
        draw_spinner(draw, dialog::kSignInSpinner, 19.25f * 0.8f, {245, 230, 200, 255});
        return;
    }
    const auto& image = inside && pointer.primary_down ? app.textures.button_pressed
                        : inside                       ? app.textures.button_hover
                                                       : app.textures.button_normal;
    if (image)
        paint_image(draw, image->id, button);
    paint_text(draw, dialog::kSignInCaption, Anchor::Center, Family::Proportional, 22,
               {245, 230, 200, 255}, "Sign In");
}

} // namespace

void draw_modal_box(const app::LauncherApp& app, const app::PointerFrame& pointer, ImDrawList* draw,
                    const ModalBox& box) {
    fill_rect(draw, app::layout::kScreen, 0, {0, 0, 0, 180});
    if (app.textures.content_box) {
        paint_image(draw, app.textures.content_box->id, box.box);
    } else {
        fill_rect(draw, box.box, 10, {28, 22, 16, 245});
        stroke_rect(draw, box.box, 10, 1.5f, {160, 130, 90, 255});
    }
    paint_text(draw, box.title_at, Anchor::Center, Family::Trajan, 26, {220, 195, 145, 255},
               box.title);
    const bool cross_hover = pointer.pos && box.close_zone.contains(*pointer.pos);
    const Rgba cross = cross_hover ? Rgba{240, 130, 130, 255} : Rgba{180, 150, 110, 255};
    paint_line(draw, box.cross.min, box.cross.max, 2, cross);
    paint_line(draw, {box.cross.max.x, box.cross.min.y}, {box.cross.min.x, box.cross.max.y}, 2,
               cross);
}

std::optional<app::Action> draw_sign_in_dialog(app::LauncherApp& app,
                                               const app::PointerFrame& pointer, ImDrawList* draw) {
    draw_modal_box(app, pointer, draw,
                   {dialog::kBox, dialog::kTitle, "Sign In", dialog::kCloseZone, dialog::kCross});

    const bool email_enter = draw_text_field(draw, kEmailField, app.email, app);
    const bool password_enter = draw_text_field(draw, kPasswordField, app.password, app);
    // A single-line field gives up focus on Enter: from e-mail move on to the password,
    // from the password submit.
    std::optional<app::Action> asked;
    if (email_enter)
        asked = app::Action::MoveFocusToPassword;
    else if (password_enter)
        asked = app::Action::SubmitSignIn;

    draw_sign_in_button(app, pointer, draw);

    const Rect glyph = dialog::kBrowserButton;
    const bool glyph_hover = pointer.pos && glyph.contains(*pointer.pos);
    const Rgba tint = app::is_busy(app.request) ? Rgba{120, 120, 120, 180}
                      : !glyph_hover            ? Rgba{95, 200, 130, 255}
                      : pointer.primary_down    ? Rgba{60, 150, 95, 255}
                                                : Rgba{120, 230, 160, 255};
    if (app.textures.browser_glyph)
        paint_image(draw, app.textures.browser_glyph->id, glyph, tint);

    if (const auto* error = std::get_if<app::AuthError>(&app.auth_state))
        draw_dialog_error(draw, error->message);
    draw_focus_outline(app, draw);
    return asked;
}

} // namespace vxr::ui
