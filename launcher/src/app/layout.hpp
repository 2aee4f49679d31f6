#pragma once
// The one screen's fixed geometry: named rectangles and points in window points (origin
// top-left, 1280 x 720) that sit on the frames painted into the background art. Every place
// on the screen is named here, so a misspelt name fails to compile.

namespace vxr::app {

struct Vec2 {
    float x = 0, y = 0;
    friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct Rect {
    Vec2 min, max;
    friend bool operator==(const Rect&, const Rect&) = default;

    // Every edge counts as inside.
    constexpr bool contains(Vec2 p) const {
        return min.x <= p.x && p.x <= max.x && min.y <= p.y && p.y <= max.y;
    }
    constexpr Vec2 center() const { return {(min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f}; }
    constexpr float width() const { return max.x - min.x; }
    constexpr float height() const { return max.y - min.y; }
    constexpr Rect shrink(float by) const {
        return {{min.x + by, min.y + by}, {max.x - by, max.y - by}};
    }
};

constexpr Rect rect(float x0, float y0, float x1, float y1) {
    return {{x0, y0}, {x1, y1}};
}

inline constexpr float kWindowWidth = 1280.0f;
inline constexpr float kWindowHeight = 720.0f;

namespace layout {

// The whole window: the background art and the dialog's shade.
inline constexpr Rect kScreen = rect(0, 0, kWindowWidth, kWindowHeight);

// The two title words.
inline constexpr Rect kTitleLeft = rect(267, 45, 467, 85);
inline constexpr Rect kTitleRight = rect(797, 45, 997, 85);

inline constexpr Rect kNewsPanel = rect(96, 214, 614, 451);
inline constexpr Rect kNewsLabel = rect(287, 150, 382, 170);
inline constexpr Rect kNewsSlider = rect(593, 233, 611, 255);

inline constexpr Rect kFriendsPanel = rect(695, 223, 1104, 429);
inline constexpr Rect kFriendsTitle = rect(732, 179, 1092, 211);
inline constexpr Rect kFriendsSlider = rect(1109, 252, 1129, 284);

inline constexpr Rect kLoginLabel = rect(338, 472, 433, 492);
inline constexpr Rect kAccountField = rect(182, 516, 415, 557);
// The account menu hangs under the account field, 4 points below its frame.
inline constexpr Rect kAccountDropdown{{kAccountField.min.x, kAccountField.max.y + 4},
                                       {kAccountField.max.x, kAccountField.max.y + 36}};
inline constexpr Rect kSignButton = rect(598, 518, 709, 557);

inline constexpr Rect kServerLabel = rect(924, 490, 1024, 510);
inline constexpr Rect kServerGlobal = rect(827, 518, 972, 557);
inline constexpr Rect kServerTesting = rect(982, 516, 1122, 559);

inline constexpr Rect kProgressBar = rect(107, 637, 728, 661);
// Painted into the art; opens the update's panel, and no window drag starts on it.
inline constexpr Rect kSettingsGear = rect(739, 628, 784, 673);
inline constexpr Rect kPlayButton = rect(840, 594, 1120, 684);
// A ticket on its way: the spinner sits at the right end of PLAY, on its middle line.
inline constexpr Vec2 kPlaySpinner{kPlayButton.max.x - 42, kPlayButton.center().y};

inline constexpr Rect kMinimize = rect(1150, 44, 1176, 68);
inline constexpr Rect kClose = rect(1183, 42, 1210, 69);

// The sign-in dialog, over the shaded screen.
namespace dialog {
inline constexpr Rect kBox = rect(410, 160, 870, 560);
inline constexpr Vec2 kTitle{640, 224};
inline constexpr Rect kCloseZone = rect(820, 186, 848, 214);
// The cross drawn inside the close zone.
inline constexpr Rect kCross = kCloseZone.shrink(6);
inline constexpr Rect kEmailField = rect(480, 300, 800, 336);
inline constexpr Rect kPasswordField = rect(480, 350, 800, 386);
inline constexpr Rect kSignInButton = rect(500, 408, 780, 478);
// The button's caption sits 2 points above its middle, the spinner on it.
inline constexpr Vec2 kSignInCaption{640, 441};
inline constexpr Vec2 kSignInSpinner = kSignInButton.center();
inline constexpr Rect kBrowserButton = rect(629, 484, 651, 506);
// The centre of the error message's first line, under the dialog.
inline constexpr Vec2 kErrorFirstLine{640, 584};
} // namespace dialog

// The update's panel, in the dialog's style over the shaded screen.
namespace update_panel {
inline constexpr Rect kBox = rect(400, 130, 880, 610);
inline constexpr Vec2 kTitle{640, 194};
inline constexpr Rect kCloseZone = rect(830, 156, 858, 184);
inline constexpr Rect kCross = kCloseZone.shrink(6);
// The running update's figures, two centred lines.
inline constexpr Vec2 kFiguresFirstLine{640, 238};
inline constexpr Vec2 kFiguresSecondLine{640, 264};
inline constexpr Rect kPauseButton = rect(500, 290, 780, 340);
inline constexpr Vec2 kLimitLabel{640, 372};
inline constexpr Rect kSlowerButton = rect(530, 392, 570, 428);
inline constexpr Vec2 kLimitValue{640, 410};
inline constexpr Rect kFasterButton = rect(710, 392, 750, 428);
inline constexpr Rect kRepairButton = rect(460, 452, 820, 502);
inline constexpr Rect kLogsButton = rect(460, 518, 820, 568);
} // namespace update_panel

} // namespace layout

} // namespace vxr::app
