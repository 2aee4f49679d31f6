/*
 * Reports a thread that could not start, then ends the process.
 */
#include "platform/thread.hpp"

#include <unistd.h>

#include <cstdio>

#include "platform/log.hpp"

namespace vxr::platform {

void thread_start_failed() {
    log_line("failed to spawn thread");
    // _exit leaves stdio buffers unflushed, so this has to come first.
    std::fflush(stderr);
    ::_exit(1);
}

} // namespace vxr::platform
