#include "app/leftover.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "update/own_names.hpp"

namespace vxr::app {

void remove_leftover_launcher(const std::filesystem::path& install_dir) {
    const std::filesystem::path candidate = install_dir / update::kOldLauncher;
    struct stat info {};
    // stat follows symbolic links: a dangling link counts as absent and is left alone.
    if (::stat(candidate.c_str(), &info) != 0)
        return;
    if (::unlink(candidate.c_str()) != 0) {
        platform::log_line("Warning: Failed to remove old launcher: " + platform::os_error(errno));
    }
}

} // namespace vxr::app
