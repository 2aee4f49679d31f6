#include "app/leftover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vxr::app {

void remove_leftover_launcher(const std::filesystem::path& install_dir) {
    const std::filesystem::path candidate = install_dir / kLeftoverLauncherName;
    struct stat info {};
    // stat follows symbolic links: a dangling link counts as absent and is left alone.
    if (::stat(candidate.c_str(), &info) != 0)
        return;
    if (::unlink(candidate.c_str()) != 0) {
        const int err = errno;
        platform::log_line(fmt::format("Warning: Failed to remove old launcher: {} (os error {})",
                                       std::strerror(err), err));
    }
}

} // namespace vxr::app
