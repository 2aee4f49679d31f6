#pragma once
// Starting worker threads. A thread the system refuses to start is not a failure any
// caller can recover from: the launcher stops with "failed to spawn thread".

#include <system_error>
#include <thread>
#include <utility>

namespace vxr::platform {

// Writes "failed to spawn thread" and ends the process with status 1.
[[noreturn]] void thread_start_failed();

template <class F> std::thread start_thread(F&& body) {
    try {
        return std::thread(std::forward<F>(body));
    } catch (const std::system_error&) {
        thread_start_failed();
    }
}

// Starts `body` on a thread of its own that nobody joins.
template <class F> void start_detached(F&& body) {
    start_thread(std::forward<F>(body)).detach();
}

} // namespace vxr::platform
