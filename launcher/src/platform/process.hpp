#pragma once
// Starting other programs without a shell.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace vxr::platform {

struct ProgramStart {
    std::string program;                              // looked up in PATH when it has no slash
    std::vector<std::string> args;                    // after the program name
    std::optional<std::filesystem::path> working_dir; // ours when absent
};

// Who collects a started child once it ends.
enum class ChildReaping {
    // A detached thread waits for it, so it never lingers as a zombie. Nobody else may wait
    // for it; the pid returned is for information only.
    DetachedThread,
    // The caller receives the pid and must wait for it.
    Caller,
};

// Starts a program directly (no shell), with our environment and standard streams. The child
// starts with every signal at its default disposition and none blocked, whatever this
// process ignores or blocks (the launcher ignores SIGPIPE; a child must not inherit that).
// The pid, or the system's error as os_error() words it (also when the working directory
// cannot be entered).
Result<pid_t> spawn_program(const ProgramStart& start, ChildReaping reaping);

// Shows `url` in the desktop's default web browser through "xdg-open". Succeeds once the
// opener has been started; its exit is reaped on a detached thread and not waited for.
Result<Unit> open_url(std::string_view url);

} // namespace vxr::platform
