#include "platform/install_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/os_error.hpp"

namespace vxr::platform {

Result<std::optional<InstallLock>> lock_installation(const std::filesystem::path& dir,
                                                     LockWait wait) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid())
        return fail("could not open " + dir.string() + ": " + os_error(errno));
    const int operation = LOCK_EX | (wait == LockWait::NoWait ? LOCK_NB : 0);
    for (;;) {
        if (::flock(fd.get(), operation) == 0)
            return InstallLock{std::move(fd)};
        if (errno == EWOULDBLOCK && wait == LockWait::NoWait)
            return std::nullopt;
        if (errno != EINTR)
            return fail("could not lock " + dir.string() + ": " + os_error(errno));
    }
}

} // namespace vxr::platform
