#pragma once
// The installation directory: the directory that holds the running executable.

#include <filesystem>

#include "platform/result.hpp"

namespace vxr::platform {

// Resolves /proc/self/exe (so a launcher started through a symbolic link finds the directory
// of the real file) and takes its parent. The error is the system's text, or "No parent dir".
Result<std::filesystem::path> installation_dir();

// The same rule for an already resolved executable path; split out so it can be tested.
Result<std::filesystem::path> parent_dir_of(const std::filesystem::path& executable);

} // namespace vxr::platform
