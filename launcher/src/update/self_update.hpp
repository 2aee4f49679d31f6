#pragma once
// Replacing the launcher's own executable: a running file cannot overwrite itself, so a
// small shell script waits for the launcher to end, rotates the files and starts the new one.

#include <filesystem>
#include <string>
#include <string_view>

namespace vxr::update {

// The script text for an installation directory (absolute paths, each single-quoted).
std::string update_script_text(const std::filesystem::path& install_dir);

// Writes "update_launcher.sh" into the installation directory with mode 0755. Failures are
// ignored: the launcher then simply finds no script to run.
void write_update_script(const std::filesystem::path& install_dir);

// Starts `sh update_launcher.sh` in the installation directory, with the launcher's
// standard streams, without waiting for it (its exit is reaped on a detached thread). Does
// nothing when there is no script; a failure to start is ignored. The caller exits right
// afterwards.
void run_update_script(const std::filesystem::path& install_dir);

// A word for sh: single quotes, each embedded ' written as '\''. Nothing inside single
// quotes is special to the shell, whatever the path contains.
std::string shell_quote(std::string_view text);

} // namespace vxr::update
