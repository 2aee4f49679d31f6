#pragma once
// Replacing the launcher's own executable: a running file cannot overwrite itself, so a
// small shell script waits for the launcher to end (it takes the installation's lock, which
// the launcher holds for its life), swaps the files and starts the new one. A launcher is at
// "vxr-launcher" at every moment of the swap, and a swap cut short is finished by the next
// start.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::update {

// The script text for an installation directory (absolute paths, each single-quoted).
// It needs flock(1), from util-linux.
std::string update_script_text(const std::filesystem::path& install_dir);

// Writes "update_launcher.sh" into the installation directory with mode 0755. Failures are
// ignored: the launcher then simply finds no script to run.
void write_update_script(const std::filesystem::path& install_dir);

// Starts `sh update_launcher.sh` in the installation directory, with the launcher's
// standard streams, without waiting for it (its exit is reaped on a detached thread). Does
// nothing when there is no script; a failure to start is ignored. The caller exits right
// afterwards.
void run_update_script(const std::filesystem::path& install_dir);

enum class SwapFinish {
    NothingToDo, // no swap was pending, or the new launcher was already in place
    Swapped,     // the staged launcher is now "vxr-launcher": start it instead of going on
};

// At start, holding the installation's lock: a script that is still there means a swap was
// asked for and did not end (the script was killed, or never ran). Puts the staged launcher
// in place as the script would (the old one kept as "vxr-launcher.old") and removes the
// script. The error names the step that failed; the files then stay for the next start.
Result<SwapFinish> finish_launcher_swap(const std::filesystem::path& install_dir);

// A word for sh: single quotes, each embedded ' written as '\''. Nothing inside single
// quotes is special to the shell, whatever the path contains.
std::string shell_quote(std::string_view text);

} // namespace vxr::update
