#pragma once
// Building the application state once the window, its fonts and its textures exist.

#include <functional>
#include <memory>

#include "app/launcher_app.hpp"

namespace vxr::app {

struct PlatformHooks {
    std::function<void()> minimize_window;
};

// The status record, the installation directory, the update worker, the
// channel, session restore and the ticket-refresh server, in that order.
std::unique_ptr<LauncherApp> create_launcher_app(const Textures& textures,
                                                 const PlatformHooks& hooks,
                                                 const Deployment& deployment);

} // namespace vxr::app
