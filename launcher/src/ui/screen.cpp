#include "ui/screen.hpp"

#include <imgui.h>
#include <imgui_internal.h> // ClearActiveID, GetActiveID

#include "app/keyboard.hpp"
#include "app/layout.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

// A release counts as a click only after a short press without real movement.
constexpr float kMaxClickSeconds = 0.8f;

constexpr Rgba kTitle{245, 220, 165, 255};
constexpr Rgba kWindowGlyph{245, 220, 165, 230};

// The window buttons' glyphs keep this far inside their zones.
constexpr float kWindowGlyphInset = 8;

void draw_window_glyphs(ImDrawList* draw) {
    const Rect minimize = app::layout::kMinimize;
    const float cy = minimize.center().y;
    paint_line(draw, {minimize.min.x + kWindowGlyphInset, cy},
               {minimize.max.x - kWindowGlyphInset, cy}, 2.0f, kWindowGlyph);
    const Rect cross = app::layout::kClose.shrink(kWindowGlyphInset);
    paint_line(draw, cross.min, cross.max, 2.0f, kWindowGlyph);
    paint_line(draw, {cross.max.x, cross.min.y}, {cross.min.x, cross.max.y}, 2.0f, kWindowGlyph);
}

app::KeyPresses key_presses() {
    const ImGuiIO& io = ImGui::GetIO();
    const auto pressed = [](ImGuiKey key) {
        return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false);
    };
    return {.tab = pressed(ImGuiKey_Tab),
            .shift = io.KeyShift,
            .enter = pressed(ImGuiKey_Enter) || pressed(ImGuiKey_KeyPadEnter),
            .space = pressed(ImGuiKey_Space),
            .escape = pressed(ImGuiKey_Escape)};
}

// The keys of the open dialog or panel, taken before its controls are drawn. A field being
// edited has the keyboard; Escape and Tab make it let go first, so that it neither reverts
// its text nor moves the focus on its own.
std::optional<app::Action> overlay_keys(app::LauncherApp& app) {
    if (app::open_overlay(app) == app::Overlay::None)
        return std::nullopt;
    const ImGuiID active = ImGui::GetActiveID();
    if (active != 0 && active == ImGui::GetID("##email"))
        app.keyboard_focus = app::Control::EmailField;
    else if (active != 0 && active == ImGui::GetID("##password"))
        app.keyboard_focus = app::Control::PasswordField;
    const app::KeyPresses keys = key_presses();
    if (keys.escape || keys.tab)
        ImGui::ClearActiveID();
    return app::handle_overlay_keys(app, keys);
}

} // namespace

app::PointerFrame pointer_frame() {
    const ImGuiIO& io = ImGui::GetIO();
    app::PointerFrame p;
    if (ImGui::IsMousePosValid(&io.MousePos))
        p.pos = Vec2{io.MousePos.x, io.MousePos.y};
    const float threshold = io.MouseDragThreshold * io.MouseDragThreshold;
    for (int i = 0; i < 5; ++i) {
        p.any_pressed |= io.MouseClicked[i];
        p.any_released |= io.MouseReleased[i];
        if (io.MouseReleased[i] && io.MouseDownDurationPrev[i] <= kMaxClickSeconds &&
            io.MouseDragMaxDistanceSqr[i] <= threshold)
            p.clicked = true;
    }
    p.primary_down = io.MouseDown[0];
    return p;
}

void draw_screen(app::LauncherApp& app, const app::StatusSnapshot& status,
                 app::WindowCommands& window) {
    ImDrawList* draw = ImGui::GetWindowDrawList();
    const app::PointerFrame pointer = pointer_frame();

    if (app.textures.bg)
        paint_image(draw, app.textures.bg->id, app::layout::kScreen);

    paint_text(draw, app::layout::kTitleLeft.center(), Anchor::Center, Family::Trajan, 30, kTitle,
               "Ashveil");
    paint_text(draw, app::layout::kTitleRight.center(), Anchor::Center, Family::Trajan, 30, kTitle,
               "Duskmere");

    app::Actions asked;
    const auto collect = [&asked](std::optional<app::Action> action) {
        if (action)
            asked.push_back(*action);
    };
    draw_news_panel(app, status, draw);
    draw_friends_panel(app, draw);
    collect(draw_account_row(app, pointer, draw));
    draw_server_panel(app, pointer, draw);
    draw_progress_panel(app, status, draw);
    draw_window_glyphs(draw);
    collect(overlay_keys(app));
    if (app.login_open)
        collect(draw_sign_in_dialog(app, pointer, draw));
    else if (app.update_panel_open)
        draw_update_panel(app, status, pointer, draw);
    if (pointer.clicked && pointer.pos) {
        for (app::Action action : app::click_actions(app, *pointer.pos))
            asked.push_back(action);
    }

    // The one place where what the player asked for this frame takes effect.
    for (app::Action action : asked)
        app::apply_action(app, action, status, window);
}

} // namespace vxr::ui
