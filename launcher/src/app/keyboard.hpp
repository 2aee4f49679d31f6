#pragma once
// The keyboard in the sign-in dialog and the update's panel: Tab and Shift+Tab move the focus
// through every control of the one that is open, Enter or Space works the focused button,
// and Escape closes it. The two text fields keep their own keys (typing, and Enter as the
// dialog's rules say); a field's edit is kept when the dialog closes.

#include <optional>

#include "app/actions.hpp"
#include "app/layout.hpp"

namespace vxr::app {

enum class Control {
    EmailField,
    PasswordField,
    SignInButton,
    BrowserButton,
    DialogClose,
    PauseButton,
    SlowerButton,
    FasterButton,
    RepairButton,
    LogsButton,
    PanelClose,
};

// Which layer takes the keyboard: the dialog, the panel, or neither (the screen).
enum class Overlay { None, SignInDialog, UpdatePanel };
Overlay open_overlay(const LauncherApp& app);

enum class TabDirection { Forward, Backward };
// The control after (or before) `current` in the overlay's order, round the end; the first
// (or last) when nothing has the focus yet. Nothing when no overlay is open.
std::optional<Control> next_focus(Overlay overlay, std::optional<Control> current,
                                  TabDirection direction);

bool is_text_field(Control control);
// What Enter or Space on a button asks for; nothing for a text field.
std::optional<Action> activation(Control control);
// Where a control sits, for its focus outline.
Rect control_rect(Control control);

// The keys of one frame, as the overlay sees them.
struct KeyPresses {
    bool tab = false;
    bool shift = false;
    bool enter = false; // Enter or keypad Enter
    bool space = false;
    bool escape = false;
};

// What the frame's keys ask of the open overlay; moves `app.keyboard_focus` on Tab and asks
// the field it lands on for the keyboard.
std::optional<Action> handle_overlay_keys(LauncherApp& app, const KeyPresses& keys);

} // namespace vxr::app
