// Text from outside is drawn on one line, its control characters shown as escapes: a line
// feed in a name, a caption or a news line cannot break the layout, nor an escape sequence
// turn into a blank glyph.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/channel.hpp"
#include "app/geometry.hpp"
#include "app/launcher_app.hpp"
#include "ui/panels.hpp"
#include "ui/theme.hpp"

namespace vxr::ui {
namespace {

ImFontAtlas& launcher_fonts() {
    static std::unique_ptr<ImFontAtlas> atlas = build_font_atlas(1.0f);
    return *atlas;
}

// One frame of a screen-sized window over the launcher's own fonts, without a GPU.
struct ScreenFrame {
    ImDrawList* draw = nullptr;

    ScreenFrame() {
        ImGui::CreateContext(&launcher_fonts());
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(kWindowWidth, kWindowHeight);
        io.DeltaTime = 1.0f / 60.0f;
        io.IniFilename = nullptr;
        use_font_atlas(io);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(kWindowWidth, kWindowHeight));
        ImGui::Begin("screen", nullptr, ImGuiWindowFlags_NoDecoration);
        draw = ImGui::GetWindowDrawList();
    }
    ScreenFrame(const ScreenFrame&) = delete;
    ScreenFrame& operator=(const ScreenFrame&) = delete;
    ~ScreenFrame() {
        ImGui::End();
        ImGui::EndFrame();
        ImGui::DestroyContext();
    }

    // Vertices and box of one painted text.
    std::pair<int, Rect> paint(std::string_view text) {
        const int before = draw->VtxBuffer.Size;
        const Rect box = paint_text(draw, {100, 100}, Anchor::LeftCenter, Family::Proportional, 15,
                                    {255, 255, 255, 255}, text);
        return {draw->VtxBuffer.Size - before, box};
    }
    // The same for text drawn as it is, in the same font: the reference for what the painter
    // shows (painting the shown form would escape its backslashes once more).
    std::pair<int, Rect> paint_verbatim(std::string_view shown) {
        ImFont* f = font(Family::Proportional, 15);
        const int before = draw->VtxBuffer.Size;
        const ImVec2 s =
            f->CalcTextSizeA(15, 1e9f, 0.0f, shown.data(), shown.data() + shown.size());
        draw->AddText(f, 15, ImVec2(100, 100), IM_COL32_WHITE, shown.data(),
                      shown.data() + shown.size());
        return {draw->VtxBuffer.Size - before, Rect{{100, 100}, {100 + s.x, 100 + s.y}}};
    }
};

TEST(ShownText, PaintedTextShowsControlCharactersAsEscapesOnOneLine) {
    ScreenFrame frame;
    struct Case {
        const char* label;
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"line feed", "Rook\n[LAUNCHER] ok", "Rook\\n[LAUNCHER] ok"},
        {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
        {"terminal sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
        {"C1 control", "a\u0085b", "a\\u0085b"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"backslash", "Rook\\n ok", "Rook\\\\n ok"},
        {"em dash and accents kept", "Żółw \u2014 café", "Żółw \u2014 café"},
    };
    const float one_line = text_size(Family::Proportional, 15, "A").y;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const auto [text_vertices, text_box] = frame.paint(c.text);
        const auto [shown_vertices, shown_box] = frame.paint_verbatim(c.shown);
        ASSERT_GT(shown_vertices, 0);
        EXPECT_EQ(text_vertices, shown_vertices);
        EXPECT_EQ(text_box.width(), shown_box.width());
        EXPECT_EQ(text_box.height(), one_line);
        EXPECT_EQ(text_size(Family::Proportional, 15, c.text).x, shown_box.width());
    }
}

// The extent of what the news panel lays out for these lines, in a frame of its own.
ImVec2 news_extent(const std::vector<std::string>& news) {
    ScreenFrame frame;
    app::LauncherApp app{account::make_channel()};
    app::StatusSnapshot status;
    status.news = news;
    ImGuiWindow* screen = ImGui::GetCurrentWindow();
    draw_news_panel(app, status, frame.draw);
    EXPECT_EQ(screen->DC.ChildWindows.Size, 1);
    const ImGuiWindow* panel = screen->DC.ChildWindows.back();
    return {panel->DC.CursorMaxPos.x - panel->DC.CursorStartPos.x,
            panel->DC.CursorMaxPos.y - panel->DC.CursorStartPos.y};
}

// The extent of `shown` drawn as it is, in the font the news panel gives `line`.
ImVec2 verbatim_news_extent(const std::string& line, const std::string& shown) {
    ScreenFrame frame;
    ImGui::PushFont(font(Family::Proportional, app::news_line_style(line).size));
    const ImVec2 size = ImGui::CalcTextSize(shown.data(), shown.data() + shown.size());
    ImGui::PopFont();
    return size;
}

TEST(ShownText, NewsLinesShowControlCharactersAsEscapesOnOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Patch\nnotes", "Patch\\nnotes"},
        {"Patch\x1b[2Jnotes\r", "Patch\\x1b[2Jnotes\\r"},
        {"Patch\\notes", "Patch\\\\notes"},
    };
    for (const auto& [text, shown] : cases) {
        SCOPED_TRACE(shown);
        const ImVec2 expected = verbatim_news_extent(text, shown);
        ASSERT_GT(expected.y, 0.0f);
        const ImVec2 got = news_extent({text});
        EXPECT_EQ(got.x, expected.x);
        EXPECT_EQ(got.y, expected.y);
    }
}

} // namespace
} // namespace vxr::ui
