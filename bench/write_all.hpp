#pragma once
// Writes every byte or reports why not; sockets too, once SIGPIPE is ignored.

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace vxr::bench {

inline bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace vxr::bench
