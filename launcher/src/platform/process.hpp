#pragma once
// Starting other programs without a shell.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace vxr::platform {

// Starts `program` (looked up in PATH when it has no slash) with `args` after the program
// name, inheriting the environment and the standard streams. The error is the system's
// description of why the program could not be started.
Result<pid_t> spawn_process(const std::string& program, const std::vector<std::string>& args);

// Shows `url` in the desktop's default web browser through "xdg-open". Succeeds once the
// opener has been started; its exit is reaped on a detached thread and not waited for.
Result<Unit> open_url(std::string_view url);

} // namespace vxr::platform
