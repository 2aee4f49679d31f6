/*
 * Checks where the controls sit and what pointer input does to the launcher's state. Clicks and
 * panel actions go through the app together with an update status and a window; the fixture
 * replaces the window and the outside effects with recorders, so a test reads what was asked for
 * from two lists of strings. Requests are recorded but never answered, so once one starts the app
 * stays busy. Other tests cover window dragging and the pure geometry of the progress bar, the
 * news list and the signup link.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "app/controls.hpp"
#include "app/geometry.hpp"
#include "app/launcher_app.hpp"
#include "app/layout.hpp"

namespace vxr::app {
namespace {

// Stands in for the real window and logs each command. Reading the position is not logged, so the
// list holds only changes.
struct RecordingWindow final : WindowCommands {
    std::vector<std::string> calls;
    // Moves are written back here, so a later drag step starts from where the window was last put.
    std::optional<Vec2> outer = Vec2{100, 50};
    void close() override { calls.push_back("close"); }
    void minimize() override { calls.push_back("minimize"); }
    std::optional<Vec2> outer_position() override { return outer; }
    void set_outer_position(Vec2 p) override {
        calls.push_back("move");
        outer = p;
    }
};

// This frame's update status, as the click sees it.
const StatusSnapshot kUpdating{};
// Everything not named keeps its default, so ready does not also ask for a restart.
const StatusSnapshot kReady{.ready = true};
const StatusSnapshot kRestartRequired{.restart_required = true};

// The effect callbacks capture this fixture and append to its list. They ignore the sender they
// get, so no answer ever comes back to the app.
struct AppFixture : ::testing::Test {
    app::LauncherApp app{account::make_channel()};
    RecordingWindow window;
    std::vector<std::string> effects;
    AppFixture() {
        app.update_status = update::make_update_status();
        app.effects.run_update_script = [this](const std::filesystem::path&) {
            effects.push_back("script");
        };
        app.effects.clear_refresh_token = [this] { effects.push_back("clear"); };
        app.effects.start_game_ticket = [this](app::Sender, std::string token) {
            effects.push_back("ticket:" + token);
        };
        app.effects.start_password_sign_in = [this](app::Sender, std::string e, std::string p) {
            effects.push_back("password:" + e + "/" + p);
        };
        app.effects.start_browser_sign_in = [this](app::Sender) { effects.push_back("browser"); };
    }
    // Sets the signed-in state directly instead of going through a request, so the app is not busy
    // afterwards and PLAY can be tried at once.
    void sign_in() {
        app.auth_state = app::SignedIn{"Rook"};
        app.access_token = "at";
    }
};

// Every place is a named constant: a misspelt name does not compile, so what is left to
// check is that each sits where the art's frames are.
TEST(Layout, TableAndLookup) {
    EXPECT_EQ(layout::kClose, rect(1183, 42, 1210, 69));
    EXPECT_EQ(layout::kPlayButton, rect(840, 594, 1120, 684));
    EXPECT_EQ(layout::kSettingsGear, rect(739, 628, 784, 673));
    struct Case {
        const char* name;
        Rect placed, expected;
    } cases[] = {
        {"title left", layout::kTitleLeft, rect(267, 45, 467, 85)},
        {"title right", layout::kTitleRight, rect(797, 45, 997, 85)},
        {"news panel", layout::kNewsPanel, rect(96, 214, 614, 451)},
        {"news label", layout::kNewsLabel, rect(287, 150, 382, 170)},
        {"news slider", layout::kNewsSlider, rect(593, 233, 611, 255)},
        {"friends panel", layout::kFriendsPanel, rect(695, 223, 1104, 429)},
        {"friends title", layout::kFriendsTitle, rect(732, 179, 1092, 211)},
        {"friends slider", layout::kFriendsSlider, rect(1109, 252, 1129, 284)},
        {"login label", layout::kLoginLabel, rect(338, 472, 433, 492)},
        {"account field", layout::kAccountField, rect(182, 516, 415, 557)},
        {"account dropdown", layout::kAccountDropdown, rect(182, 561, 415, 593)},
        {"sign button", layout::kSignButton, rect(598, 518, 709, 557)},
        {"server label", layout::kServerLabel, rect(924, 490, 1024, 510)},
        {"server global", layout::kServerGlobal, rect(827, 518, 972, 557)},
        {"server testing", layout::kServerTesting, rect(982, 516, 1122, 559)},
        {"progress bar", layout::kProgressBar, rect(107, 637, 728, 661)},
        {"minimize", layout::kMinimize, rect(1150, 44, 1176, 68)},
        {"dialog box", layout::dialog::kBox, rect(410, 160, 870, 560)},
        {"dialog cross", layout::dialog::kCross, rect(826, 192, 842, 208)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.placed, c.expected) << c.name;
    // Spinners are stored as points, not rectangles; this one is at the middle height of the PLAY
    // button, (594 + 684) / 2 = 639.
    EXPECT_EQ(layout::kPlaySpinner, (Vec2{1078, 639}));
    EXPECT_EQ(layout::dialog::kSignInSpinner, (Vec2{640, 443}));
}

TEST(Layout, EdgesCountAsInside) {
    // All four corners belong to the rectangle, and a point 0.01 beyond any edge does not. The
    // corner clicks in later tests rely on this.
    const Rect r = rect(10, 20, 30, 40);
    struct Case {
        Vec2 p;
        bool inside;
    } cases[] = {
        {{10, 20}, true},      {{30, 40}, true},      {{10, 40}, true},
        {{30, 20}, true},      {{20, 30}, true},      {{9.99f, 30}, false},
        {{30.01f, 30}, false}, {{20, 19.99f}, false}, {{20, 40.01f}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(r.contains(c.p), c.inside) << c.p.x << "," << c.p.y;
}

TEST_F(AppFixture, CloseAndMinimiseClicks) {
    // Minimise ends at x 1176 and close begins at 1183, so 1180 hits neither.
    apply_click(app, {1180, 50}, kUpdating, window); // between the buttons
    EXPECT_TRUE(window.calls.empty());
    apply_click(app, {1183, 42}, kUpdating, window); // top-left corner of close
    EXPECT_EQ(window.calls, std::vector<std::string>{"close"});
    EXPECT_TRUE(effects.empty());
    window.calls.clear();
    apply_click(app, {1176, 68}, kUpdating, window); // bottom-right corner of minimise
    EXPECT_EQ(window.calls, std::vector<std::string>{"minimize"});
}

TEST_F(AppFixture, CloseRunsStagedUpdateFirst) {
    // A staged update adds the script to the effects; the window is still closed in the same
    // click.
    apply_click(app, {1200, 60}, kRestartRequired, window);
    EXPECT_EQ(effects, std::vector<std::string>{"script"});
    EXPECT_EQ(window.calls, std::vector<std::string>{"close"});
}

TEST_F(AppFixture, DialogOpenOnlyDialogZonesReact) {
    app.login_open = true;
    // With a restart required, a click that got through would leave both a script and a close
    // behind, so the two empty lists below prove that the dialog blocks it.
    apply_click(app, {1200, 60}, kRestartRequired, window); // close button behind the dialog
    apply_click(app, {1160, 56}, kUpdating, window);        // minimise behind the dialog
    apply_click(app, {980, 639}, kReady, window);           // PLAY behind the dialog
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(effects.empty());
    app.email = "a@b";
    app.password = "pw";
    apply_click(app, {640, 440}, kUpdating, window); // Sign In button
    EXPECT_EQ(effects, std::vector<std::string>{"password:a@b/pw"});
    // The recorded sign-in is never answered, so the request is still in flight for the next two
    // clicks.
    EXPECT_TRUE(is_busy(app.request));
    apply_click(app, {640, 495}, kUpdating, window); // browser button while busy: nothing
    EXPECT_EQ(effects.size(), 1u);
    apply_click(app, {820, 186}, kUpdating, window); // the cross works while busy
    EXPECT_FALSE(app.login_open);
}

TEST_F(AppFixture, ScreenControlsInOrder) {
    // The middle of the testing server's button.
    apply_click(app, {1052, 537}, kReady, window);
    EXPECT_EQ(app.server_choice, app::ServerChoice::Test);
    // The top-left corner of the gear, which counts as inside. The server choice is checked again
    // to show that only the panel changed.
    apply_click(app, {739, 628}, kReady, window); // the gear opens the update's panel
    EXPECT_EQ(app.server_choice, app::ServerChoice::Test);
    EXPECT_TRUE(window.calls.empty());
    EXPECT_TRUE(app.update_panel_open);
    apply_click(app, {844, 170}, kReady, window); // its cross
    EXPECT_FALSE(app.update_panel_open);

    // The same click also asks for focus in the e-mail field, so the player can type at once.
    apply_click(app, {653, 537}, kReady, window); // sign button while signed out
    EXPECT_TRUE(app.login_open);
    EXPECT_EQ(app.focus_request, TextField::Email);
    // Closed by hand, because an open dialog would swallow the clicks that follow.
    app.login_open = false;

    sign_in();
    // The player is signed in here, so only the update status can be the reason for the refusal.
    apply_click(app, {980, 639}, kUpdating, window); // PLAY before ready: refused
    EXPECT_TRUE(effects.empty());
    apply_click(app, {980, 639}, kReady, window);
    // The ticket request carries the access token that sign_in() stored.
    EXPECT_EQ(effects, std::vector<std::string>{"ticket:at"});
    apply_click(app, {980, 639}, kReady, window); // a second request never starts
    EXPECT_EQ(effects.size(), 1u);
}

TEST_F(AppFixture, AccountDropdown) {
    sign_in();
    // This point is inside the dropdown's rectangle, but the rectangle only counts while the menu
    // is open; otherwise the player would be signed out by clicking on bare art.
    apply_click(app, {300, 577}, kReady, window); // dropdown closed: nothing visible
    EXPECT_TRUE(std::holds_alternative<app::SignedIn>(app.auth_state));
    // A click on the account field toggles the menu: open, closed, then open again for the next
    // step.
    apply_click(app, {200, 530}, kReady, window);
    EXPECT_TRUE(app.account_menu_open);
    apply_click(app, {200, 530}, kReady, window);
    EXPECT_FALSE(app.account_menu_open);
    apply_click(app, {200, 530}, kReady, window);
    // The point is on the global server's button, so one click both closes the menu and makes the
    // choice.
    apply_click(app, {900, 537}, kReady, window); // elsewhere closes it, with its own action
    EXPECT_FALSE(app.account_menu_open);
    EXPECT_EQ(app.server_choice, app::ServerChoice::Global);
    apply_click(app, {200, 530}, kReady, window);
    apply_click(app, {182, 593}, kReady, window); // dropdown corner: sign out
    EXPECT_TRUE(std::holds_alternative<app::SignedOut>(app.auth_state));
    EXPECT_FALSE(app.access_token);
    // Signing out clears the stored refresh token exactly once, and none of the earlier menu
    // clicks had an outside effect.
    EXPECT_EQ(effects, std::vector<std::string>{"clear"});
}

TEST_F(AppFixture, PanelRequestsTakeEffectWhereClicksDo) {
    app.endpoints.enrollment_url = "http://127.0.0.1:1/enroll";
    // The fixture does not set this callback, so a test that expects a page to open must supply
    // its own.
    app.effects.open_url = [this](const std::string& url) { effects.push_back("open:" + url); };
    apply_action(app, Action::OpenEnrollmentPage, kUpdating, window);
    EXPECT_EQ(effects, std::vector<std::string>{"open:http://127.0.0.1:1/enroll"});

    app.login_open = true;
    apply_action(app, Action::MoveFocusToPassword, kUpdating, window);
    EXPECT_EQ(app.focus_request, TextField::Password);
    // The password was never filled in, so only the e-mail is present when the form is submitted.
    app.email = "a@b"; // Enter in an empty password field: refused with the message
    apply_action(app, Action::SubmitSignIn, kUpdating, window);
    ASSERT_TRUE(std::holds_alternative<AuthError>(app.auth_state));
    EXPECT_EQ(std::get<AuthError>(app.auth_state).message, "Enter an email and password");
    EXPECT_FALSE(is_busy(app.request));
    // Still just the opened page: the refused form never reached the password sign-in.
    EXPECT_EQ(effects.size(), 1u);
}

TEST_F(AppFixture, DragStartsOnlyOutsideExcludedZones) {
    struct Case {
        bool dialog;
        Vec2 p;
        bool drags;
    } cases[] = {
        {false, {367, 65}, true},   // title words
        {false, {385, 482}, true},  // "Account"
        {false, {20, 300}, true},   // empty art
        {false, {300, 300}, false}, // news_panel
        {false, {900, 300}, false}, // friends_panel
        {false, {760, 650}, false}, // gear
        {false, {1190, 50}, false}, // close
        {false, {1160, 50}, false}, // minimise
        {false, {980, 639}, false}, // PLAY
        {true, {1190, 50}, true},   // close is not a zone while the dialog is open
        {true, {300, 300}, true},   // nor is the news panel
        {true, {450, 250}, true},   // empty part of the dialog box
        {true, {834, 200}, false},  // dialog cross
        {true, {600, 318}, false},  // e-mail field
        {true, {600, 368}, false},  // password field
        {true, {640, 440}, false},  // Sign In button
        {true, {640, 495}, false},  // browser button
    };
    // The excluded zones depend on the dialog. While it is closed the panels and buttons of the
    // main screen block a drag; while it is open only its own controls do, so (1190, 50) changes
    // from false to true.
    for (const auto& c : cases) {
        app.login_open = c.dialog;
        // Reset for each row, or a drag started by the previous row would look like one started
        // here.
        app.dragging = false;
        // A press in this frame with the button still down; the first flag marks the press and the
        // last says the button is held.
        PointerFrame press{c.p, true, false, false, true};
        handle_window_drag(app, press, window);
        EXPECT_EQ(app.dragging, c.drags)
            << "dialog " << c.dialog << " at " << c.p.x << "," << c.p.y;
    }
}

TEST_F(AppFixture, DragFollowsPointerAndEndsOnRelease) {
    // The press point (20, 20) becomes the grip that later positions are measured from.
    handle_window_drag(app, {Vec2{20, 20}, true, false, false, true}, window);
    ASSERT_TRUE(app.dragging);
    // The pointer is 5 right and 3 up from the grip, so the window goes from (100, 50) to (105,
    // 47).
    handle_window_drag(app, {Vec2{25, 17}, false, false, false, true}, window);
    EXPECT_EQ(window.outer, (Vec2{105, 47}));
    // Positions are relative to the window, so once the window has followed, the pointer is back
    // at the grip. No second move may be sent.
    handle_window_drag(app, {Vec2{20, 20}, false, false, false, true}, window); // no movement
    EXPECT_EQ(window.calls, std::vector<std::string>{"move"});
    // Without a position there is no distance to follow, so the window stays where it is.
    handle_window_drag(app, {std::nullopt, false, false, false, true}, window); // position unknown
    EXPECT_EQ(window.calls.size(), 1u);
    // The release ends the drag without a last move, although the pointer is 20 points from the
    // grip on both axes.
    handle_window_drag(app, {Vec2{40, 40}, false, true, true, false}, window);
    EXPECT_FALSE(app.dragging);
    EXPECT_EQ(window.calls.size(), 1u);
    // A press and a release in one frame leave it false; a press without a position too.
    handle_window_drag(app, {Vec2{20, 20}, true, true, true, false}, window);
    EXPECT_FALSE(app.dragging);
    handle_window_drag(app, {std::nullopt, true, false, false, true}, window);
    EXPECT_FALSE(app.dragging);
}

TEST(ProgressGeometry, FillEndsWhereTheBarSays) {
    // The fill is inset by 8 points at the sides and 2 at the top and bottom, so it runs from x
    // 115 to at most 720. Half progress ends at 115 + 0.5 * 605 = 417.5.
    const Rect bar = rect(107, 637, 728, 661);
    struct Case {
        float progress;
        std::optional<float> end;
    } cases[] = {
        {0.0f, std::nullopt}, {-0.5f, std::nullopt}, {std::nanf(""), std::nullopt},
        {0.5f, 417.5f},       {1.0f, 720.0f},        {1.7f, 720.0f},
    };
    // Zero, negative and NaN progress give no fill at all, and values above 1 stop at the full
    // width.
    for (const auto& c : cases) {
        auto fill = progress_fill(bar, c.progress);
        ASSERT_EQ(fill.has_value(), c.end.has_value()) << c.progress;
        if (fill) {
            EXPECT_FLOAT_EQ(fill->max.x, *c.end) << c.progress;
            EXPECT_EQ(fill->min, (Vec2{115, 639}));
            EXPECT_FLOAT_EQ(fill->max.y, 659);
        }
    }
}

TEST(NewsGeometry, LineStylesAndThumb) {
    // Leading spaces, including the no-break space in the next check, are skipped before the marks
    // are read. Two marks are too few for a heading, so "==" and "--" get the plain style.
    EXPECT_EQ(news_line_style("   === Patch 1.2").size, 15);
    EXPECT_EQ(news_line_style("\u00a0--- notes").colour, (Rgba{100, 60, 30, 255}));
    EXPECT_EQ(news_line_style("==").colour, (Rgba{50, 36, 24, 255}));
    EXPECT_EQ(news_line_style("--").size, 13);
    const Rect panel = rect(96, 214, 614, 451), slider = rect(593, 233, 611, 255);
    // With nothing to scroll the thumb rests at the top, and there is no division by the zero
    // maximum. Its top runs from 214 + 14 = 228 to 451 - 14 - 22 = 415.
    EXPECT_EQ(news_thumb_rect(panel, slider, 50, 0), rect(593, 228, 611, 250));
    EXPECT_EQ(news_thumb_rect(panel, slider, 900, 100), rect(593, 415, 611, 437));
    // Half-way through the content, half-way down the 187-point travel.
    EXPECT_EQ(news_thumb_rect(panel, slider, 50, 100), rect(593, 321.5f, 611, 343.5f));
    // A negative offset is held at the top, just as 900 of 100 above is held at the bottom.
    EXPECT_EQ(news_thumb_rect(panel, slider, -5, 100), rect(593, 228, 611, 250));
}

TEST_F(AppFixture, TheSignupLinkOpensThePageOnlyWithTheDialogClosed) {
    // The link's rectangle is handed in by the caller instead of coming from the layout table.
    const Rect link = rect(372, 532, 412, 549);
    struct Case {
        const char* name;
        Vec2 pos;
        bool clicked, dialog, opens;
    } cases[] = {
        {"click on the link", {390, 540}, true, false, true},
        {"click on its edge", {412, 549}, true, false, true},
        {"click beside it", {360, 540}, true, false, false},
        {"pointer over it without a click", {390, 540}, false, false, false},
        {"dialog open over it", {390, 540}, true, true, false},
    };
    for (const Case& c : cases) {
        app.login_open = c.dialog;
        // A default frame with only the position and the click filled in, so no press or drag
        // state plays a part.
        PointerFrame pointer;
        pointer.pos = c.pos;
        pointer.clicked = c.clicked;
        EXPECT_EQ(opens_enrollment_page(app, pointer, link), c.opens) << c.name;
    }
}

} // namespace
} // namespace vxr::app
