#pragma once

#include <filesystem>

namespace vxr::app {

// Removes the previous executable that a self-update left beside this one. A directory or
// anything else that cannot be deleted as a file is reported and left in place.
void remove_leftover_launcher(const std::filesystem::path& install_dir);

} // namespace vxr::app
