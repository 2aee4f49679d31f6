#pragma once
// One installation, one writer: a process that writes an installation (the launcher or
// vxr-update) holds an exclusive lock on it for its whole life, and the kernel drops the
// lock when that process ends, however it ends.
//
// The lock is flock(2) on the installation directory itself rather than on a file in it: a
// release may name, replace or retire any file of the installation, and a lock file
// replaced under its holder would let a second writer in. The directory stays while the
// installation does, and nothing is left behind.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace vxr::platform {

// The installation's lock file: a name no release may take, so nothing the launcher installs
// or retires can replace it under its holder.
inline constexpr std::string_view kInstallLockFile = "vxr-install.lock";

// Held while it lives. Its descriptor is closed on exec, so no program this process starts
// (the game client, the update script) keeps the installation locked after it ends.
struct InstallLock {
    Fd dir;
};

enum class LockWait {
    Wait,   // until the holder ends
    NoWait, // nothing when another process holds it
};

// The lock on `dir`; nothing when another process holds it and `wait` is NoWait. The error
// says which step failed with the system's text (for example a file system without such
// locks).
Result<std::optional<InstallLock>> lock_installation(const std::filesystem::path& dir,
                                                     LockWait wait);

} // namespace vxr::platform
