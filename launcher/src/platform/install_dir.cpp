/*
 * Only reading the kernel's link touches the system; the rest is path arithmetic.
 */
#include "platform/install_dir.hpp"

#include <system_error>

namespace vxr::platform {

Result<std::filesystem::path> parent_dir_of(const std::filesystem::path& executable) {
    // A bare "launcher" has no parent and "/" has nothing below the root, so both are refused.
    if (!executable.has_parent_path() || !executable.has_relative_path())
        return fail("No parent dir");
    return executable.parent_path();
}

Result<std::filesystem::path> installation_dir() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec)
        return fail(ec.message());
    return parent_dir_of(exe);
}

} // namespace vxr::platform
