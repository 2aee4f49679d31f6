/*
 * Maps the keys of a frame to a focus move or an action for the open overlay. handle_overlay_keys
 * finds the overlay, drops a focus that does not belong to it, then tries Escape, Tab and Enter or
 * Space in that order. A focus move is written to the state at once, while an action is only
 * returned, so carrying it out is left to the caller. The order tables decide both where Tab goes
 * and which controls count as part of an overlay.
 */
#include "app/keyboard.hpp"

#include <algorithm>
#include <array>
#include <span>

namespace vxr::app {

namespace {

// These tables are also the membership test for the focus: a control missing from its overlay's
// table loses the focus on the next call of handle_overlay_keys. They live as long as the program,
// so the spans handed out stay valid.
constexpr std::array kDialogOrder = {Control::EmailField, Control::PasswordField,
                                     Control::SignInButton, Control::BrowserButton,
                                     Control::DialogClose};
constexpr std::array kPanelOrder = {Control::PauseButton,  Control::SlowerButton,
                                    Control::FasterButton, Control::RepairButton,
                                    Control::LogsButton,   Control::PanelClose};

std::span<const Control> order_of(Overlay overlay) {
    switch (overlay) {
    case Overlay::SignInDialog: return kDialogOrder;
    case Overlay::UpdatePanel: return kPanelOrder;
    case Overlay::None: break;
    }
    return {};
}

} // namespace

Overlay open_overlay(const LauncherApp& app) {
    // The dialog is tested first, so it takes the keyboard when both flags are set.
    if (app.login_open)
        return Overlay::SignInDialog;
    if (app.update_panel_open)
        return Overlay::UpdatePanel;
    return Overlay::None;
}

std::optional<Control> next_focus(Overlay overlay, std::optional<Control> current,
                                  TabDirection direction) {
    const auto order = order_of(overlay);
    // Besides answering for a closed overlay, this keeps front, back and the remainder below from
    // running on an empty table.
    if (order.empty())
        return std::nullopt;
    const auto at = current ? std::ranges::find(order, *current) : order.end();
    const bool forward = direction == TabDirection::Forward;
    // Covers no focus as well as a focus from the other overlay: both start at an end of the
    // order.
    if (at == order.end())
        return forward ? order.front() : order.back();
    const auto index = static_cast<std::size_t>(at - order.begin());
    // Going backward adds the size before subtracting one, since the index is unsigned. From the
    // first of five controls that gives (0 + 5 - 1) % 5 = 4, the last; forward from there, 5 % 5 =
    // 0.
    return forward ? order[(index + 1) % order.size()]
                   : order[(index + order.size() - 1) % order.size()];
}

bool is_text_field(Control control) {
    return control == Control::EmailField || control == Control::PasswordField;
}

std::optional<Action> activation(Control control) {
    switch (control) {
    case Control::EmailField:
    case Control::PasswordField: return std::nullopt;
    case Control::SignInButton: return Action::SubmitSignIn;
    case Control::BrowserButton: return Action::StartBrowserSignIn;
    case Control::DialogClose: return Action::CloseSignInDialog;
    case Control::PauseButton: return Action::ToggleUpdatePause;
    case Control::SlowerButton: return Action::SlowerDownloads;
    case Control::FasterButton: return Action::FasterDownloads;
    case Control::RepairButton: return Action::VerifyAndRepair;
    case Control::LogsButton: return Action::OpenLogFolder;
    case Control::PanelClose: return Action::CloseUpdatePanel;
    }
    return std::nullopt;
}

Rect control_rect(Control control) {
    namespace dialog = layout::dialog;
    namespace panel = layout::update_panel;
    switch (control) {
    case Control::EmailField: return dialog::kEmailField;
    case Control::PasswordField: return dialog::kPasswordField;
    case Control::SignInButton: return dialog::kSignInButton;
    case Control::BrowserButton: return dialog::kBrowserButton;
    case Control::DialogClose: return dialog::kCloseZone;
    case Control::PauseButton: return panel::kPauseButton;
    case Control::SlowerButton: return panel::kSlowerButton;
    case Control::FasterButton: return panel::kFasterButton;
    case Control::RepairButton: return panel::kRepairButton;
    case Control::LogsButton: return panel::kLogsButton;
    case Control::PanelClose: return panel::kCloseZone;
    }
    return {};
}

std::optional<Action> handle_overlay_keys(LauncherApp& app, const KeyPresses& keys) {
    const Overlay overlay = open_overlay(app);
    if (overlay == Overlay::None)
        return std::nullopt;
    // A focus left over from the other overlay counts as none.
    const auto order = order_of(overlay);
    // Without this, a focus left on the repair button would let Enter start a repair from behind
    // the sign-in dialog.
    if (app.keyboard_focus && std::ranges::find(order, *app.keyboard_focus) == order.end())
        app.keyboard_focus.reset();
    // Escape needs no focus and wins over the other keys of the same frame, leaving the focus
    // where it was.
    if (keys.escape)
        return overlay == Overlay::SignInDialog ? Action::CloseSignInDialog
                                                : Action::CloseUpdatePanel;
    if (keys.tab) {
        app.keyboard_focus =
            next_focus(overlay, app.keyboard_focus,
                       keys.shift ? TabDirection::Backward : TabDirection::Forward);
        // Only a text field needs the request, as typing has to reach it; a focused button is
        // worked from keyboard_focus alone.
        if (app.keyboard_focus == Control::EmailField)
            app.focus_request = TextField::Email;
        else if (app.keyboard_focus == Control::PasswordField)
            app.focus_request = TextField::Password;
        return std::nullopt;
    }
    // Enter in a field is the field's own (the dialog's rules); Space there is typed.
    if ((keys.enter || keys.space) && app.keyboard_focus && !is_text_field(*app.keyboard_focus))
        return activation(*app.keyboard_focus);
    return std::nullopt;
}

} // namespace vxr::app
