/*
 * Draws the news title and, while the sign-in dialog is closed, the news text with a slider beside
 * it. The text sits in an ImGui child window without a scrollbar of its own, and app.news_scroll
 * links that window to the thumb. The news_slider_dragging flag sets the direction: normally the
 * child's scroll is copied out, while during a drag the thumb sets the offset and the child
 * follows.
 */
#include <imgui.h>
#include <imgui_internal.h> // SetNextWindowScroll

#include <algorithm>

#include "app/geometry.hpp"
#include "app/layout.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {

namespace {

// The news text keeps clear of the panel's frame, and of the slider on its right.
constexpr float kContentLeft = 14;
constexpr float kContentRight = 30;
constexpr float kContentTopBottom = 12;
// The gap an empty news line leaves.
constexpr float kEmptyLineHeight = 6;

} // namespace

void draw_news_panel(app::LauncherApp& app, const app::StatusSnapshot& status, ImDrawList* draw) {
    paint_text(draw, app::layout::kNewsLabel.center(), Anchor::Center, Family::Trajan, 24,
               {230, 200, 140, 255}, "News");
    if (app.login_open)
        return;

    const Rect panel = app::layout::kNewsPanel;
    const Rect content{{panel.min.x + kContentLeft, panel.min.y + kContentTopBottom},
                       {panel.max.x - kContentRight, panel.max.y - kContentTopBottom}};
    ImGui::SetCursorScreenPos(im(content.min));
    // Acts on the next window begun, so it must come before BeginChild. It brings the offset set
    // by the previous frame's drag to the text.
    if (app.news_slider_dragging)
        ImGui::SetNextWindowScroll(ImVec2(0, app.news_scroll));
    float max_scroll = 0;
    if (ImGui::BeginChild("news", ImVec2(content.width(), content.height()), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoBackground)) {
        ImGui::PushTextWrapPos(content.width());
        for (const auto& line : status.news) {
            if (line.empty()) {
                ImGui::Dummy(ImVec2(0, kEmptyLineHeight));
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
        if (!app.news_slider_dragging)
            app.news_scroll = ImGui::GetScrollY();
        max_scroll = ImGui::GetScrollMaxY();
    }
    ImGui::EndChild();

    const Rect slider = app::layout::kNewsSlider;
    const Rect thumb = app::news_thumb_rect(panel, slider, app.news_scroll, max_scroll);
    const float travel = app::news_thumb_travel(panel, slider);
    // The button follows the thumb, but its constant ID lets ImGui keep it active while it moves.
    ImGui::SetCursorScreenPos(im(thumb.min));
    ImGui::InvisibleButton("news_thumb", ImVec2(thumb.width(), thumb.height()));
    if (ImGui::IsItemActivated())
        app.news_slider_dragging = true;
    if (app.news_slider_dragging && ImGui::IsItemActive() && travel > 0) {
        // With max_scroll 600 and a travel of 200, moving the mouse 10 points scrolls the text by
        // 30. The travel test above prevents a division by zero.
        app.news_scroll = std::clamp(
            app.news_scroll + ImGui::GetIO().MouseDelta.y * max_scroll / travel, 0.0f, max_scroll);
    }
    if (ImGui::IsItemDeactivated())
        app.news_slider_dragging = false;
    if (app.textures.slider_news)
        paint_image(draw, app.textures.slider_news->id, thumb);
}

} // namespace vxr::ui
