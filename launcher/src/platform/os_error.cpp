/*
 * Joins strerror's text with the number, taken from errno or a return code.
 */
#include "platform/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace vxr::platform {

std::string os_error(int number) {
    return fmt::format("{} (os error {})", std::strerror(number), number);
}

} // namespace vxr::platform
