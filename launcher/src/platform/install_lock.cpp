#include "platform/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace vxr::platform {

namespace {

constexpr mode_t kLockFileMode = 0600;

// The lock file in `dir`, made if missing, and only when it is this user's regular file, so
// that no other user can open it to hold the lock. The directory itself may be a link (the
// player chose it); the file may not.
Result<Fd> open_lock_file(const std::filesystem::path& dir) {
    const std::string path = (dir / kInstallLockFile).string();
    Fd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid())
        return fail("could not open " + dir.string() + ": " + os_error(errno));
    // O_NONBLOCK: a FIFO or device in its place is refused below rather than waited on.
    Fd file(::openat(parent.get(), std::string(kInstallLockFile).c_str(),
                     O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kLockFileMode));
    if (!file.valid())
        return fail("could not open " + path + ": " + os_error(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail("could not read " + path + ": " + os_error(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return fail(path + " is not a regular file owned by this user");
    // A file left readable by others (made by hand, or under another umask) is closed to
    // them from now on.
    if ((st.st_mode & 07777) != kLockFileMode && ::fchmod(file.get(), kLockFileMode) != 0)
        return fail("could not restrict " + path + ": " + os_error(errno));
    return file;
}

} // namespace

Result<std::optional<InstallLock>> lock_installation(const std::filesystem::path& dir,
                                                     LockWait wait) {
    Fd file = TRY(open_lock_file(dir));
    const int operation = LOCK_EX | (wait == LockWait::NoWait ? LOCK_NB : 0);
    for (;;) {
        if (::flock(file.get(), operation) == 0)
            return InstallLock{std::move(file)};
        if (errno == EWOULDBLOCK && wait == LockWait::NoWait)
            return std::nullopt;
        if (errno != EINTR)
            return fail("could not lock " + (dir / kInstallLockFile).string() + ": " +
                        os_error(errno));
    }
}

} // namespace vxr::platform
