#pragma once
// How a failed system call reads in a message or a log line.

#include <string>

namespace vxr::platform {

// "{description} (os error {number})", e.g. "No such file or directory (os error 2)".
std::string os_error(int number);

} // namespace vxr::platform
