#pragma once
// One installation, one writer: a process that writes an installation (the launcher or
// vxr-update) holds an exclusive lock on it for its whole life, and the kernel drops the
// lock when that process ends, however it ends.
//
// The lock is flock(2) on a file of the installation's own, kInstallLockFile, of mode 0600.
// flock needs only an open descriptor, so whoever can open the file can hold the lock: a
// lock on the directory itself (or on a file others can read) let any local user who can
// read the installation keep its owner's launcher and updates out. The file is opened for
// writing, without following a link, and only a regular file owned by this user is taken,
// so no one else's file (planted in a folder others may write) stands in for it. No release
// may name it, so nothing the launcher installs or retires replaces it under its holder; it
// stays while the installation does.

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
    Fd file;
};

enum class LockWait {
    Wait,   // until the holder ends
    NoWait, // nothing when another process holds it
};

// The lock of the installation `dir`, its file made when missing; nothing when another
// process holds it and `wait` is NoWait. The error says which step failed with the system's
// text (for example a file system without such locks), or that the file is not this user's
// regular file.
Result<std::optional<InstallLock>> lock_installation(const std::filesystem::path& dir,
                                                     LockWait wait);

} // namespace vxr::platform
