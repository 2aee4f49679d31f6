#pragma once
// What the player can ask for. Panels and the click dispatch only decide which of these
// the frame's input means; `apply_action` is the one place where a request changes the
// state, starts a worker or commands the window.

#include <vector>

#include "app/launcher_app.hpp"

namespace vxr::app {

enum class Action {
    CloseWindow, // runs a staged launcher update first
    MinimizeWindow,
    ChooseGlobalServer,
    ChooseTestServer,
    OpenSignInDialog,
    CloseSignInDialog,
    ToggleAccountMenu,
    CloseAccountMenu,
    SignOut,
    Play,
    SubmitSignIn,
    StartBrowserSignIn,
    OpenEnrollmentPage,
    MoveFocusToPassword,
    OpenUpdatePanel,
    CloseUpdatePanel,
    ToggleUpdatePause,
    SlowerDownloads,
    FasterDownloads,
    VerifyAndRepair,
    OpenLogFolder,
};

using Actions = std::vector<Action>;

// The window commands the controls send.
struct WindowCommands {
    virtual ~WindowCommands() = default;
    virtual void close() = 0;
    virtual void minimize() = 0;
    virtual std::optional<Vec2> outer_position() = 0;
    virtual void set_outer_position(Vec2 pos) = 0;
};

// `status` is this frame's snapshot of the update record.
void apply_action(LauncherApp& app, Action action, const StatusSnapshot& status,
                  WindowCommands& window);

} // namespace vxr::app
