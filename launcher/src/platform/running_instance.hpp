#pragma once
// A second start of the launcher on an installation that another launcher holds asks that
// one to show its window, then ends without touching anything.
//
// The holder listens on a Unix socket named after the installation directory's device and
// inode (one name for every path that leads to the directory), in a folder no other user may
// enter: $XDG_RUNTIME_DIR when it is ours and 0700, else the launcher's folder in the state
// home, made 0700. A name in the abstract namespace would need no file, but any local user
// could bind it first and so keep a second start from reaching the player's launcher. The
// holder owns the installation's lock, so a socket file already there is one a crashed
// launcher left: it is replaced. Both ends accept only a peer of their own user.

#include <filesystem>
#include <functional>

#include "platform/result.hpp"

namespace vxr::platform {

// Starts answering show requests for `install_dir` on a detached thread; `on_request` runs
// on that thread for each one. The socket is closed on exec, so a program this process
// starts never answers in its name. The error names the step.
Result<Unit> listen_for_show_requests(const std::filesystem::path& install_dir,
                                      std::function<void()> on_request);

// Asks the launcher listening for `install_dir` to show its window. Succeeds once it
// answered; fails when none listens, it is another user's, or it did not answer in time.
Result<Unit> ask_to_show(const std::filesystem::path& install_dir);

} // namespace vxr::platform
