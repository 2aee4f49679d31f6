#include "update/self_update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/durable_file.hpp"
#include "platform/install_lock.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"
#include "update/own_names.hpp"

namespace vxr::update {

namespace {

constexpr unsigned kScriptMode = 0755;
constexpr mode_t kExecutableBits = S_IXUSR | S_IXGRP | S_IXOTH;

// The script runs with the installation directory as its working directory, so its paths
// must not depend on ours.
std::filesystem::path absolute_dir(const std::filesystem::path& install_dir) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(install_dir, ec);
    return ec ? install_dir : abs;
}

bool present(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_plain_file(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The running launcher's second name, as the script gives it. Only a convenience: the swap
// goes on without it, so its failures are ignored.
void keep_old_launcher(const std::filesystem::path& launcher, const std::filesystem::path& old) {
    if (!is_plain_file(launcher))
        return;
    if (::unlink(old.c_str()) != 0 && errno != ENOENT)
        return;
    if (::link(launcher.c_str(), old.c_str()) == 0)
        return;
    std::error_code ec; // a file system without hard links
    std::filesystem::copy_file(launcher, old, std::filesystem::copy_options::overwrite_existing,
                               ec);
}

} // namespace

std::string shell_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string update_script_text(const std::filesystem::path& install_dir) {
    const auto abs = absolute_dir(install_dir);
    const std::string lock = shell_quote((abs / platform::kInstallLockFile).string());
    const std::string launcher = shell_quote((abs / kLauncherName).string());
    const std::string update = shell_quote((abs / kStagedLauncher).string());
    const std::string old = shell_quote((abs / kOldLauncher).string());
    // The launcher holds the installation's lock until it has ended, so taking the lock is
    // waiting for it; holding it keeps every other launcher and vxr-update out of the swap.
    // The launcher made the lock file (this user's, mode 0600): reading it is enough for
    // flock, and the script never makes one of its own.
    // A launcher stays at its name throughout: the old one gets a second name first, then
    // the new one is renamed over it in one step. The script is removed once the swap is
    // done, still under the lock, so a script that is left means an unfinished swap, which
    // the next start completes. The lock is let go before the new launcher starts, which
    // takes it. With nothing staged (a start finished the swap meanwhile) nothing starts.
    return fmt::format("#!/bin/sh\n"
                       "exec 9<{lock} && flock 9 || exit 1\n"
                       "[ -f {update} ] || exit 0\n"
                       "[ -f {launcher} ] && {{ ln -fT {launcher} {old} 2>/dev/null || "
                       "cp -fT {launcher} {old}; }}\n"
                       "mv -fT {update} {launcher} || exit 1\n"
                       "chmod +x {launcher}\n"
                       "rm -f \"$0\"\n"
                       "exec 9<&-\n"
                       "{launcher} &\n",
                       fmt::arg("lock", lock), fmt::arg("old", old), fmt::arg("launcher", launcher),
                       fmt::arg("update", update));
}

void write_update_script(const std::filesystem::path& install_dir) {
    // Written whole and renamed into place: a cut-off script could move the launcher aside
    // without putting the new one in its place, and a link planted under its name is
    // replaced rather than written through. No script at all leaves the staged update for a
    // later run.
    (void)platform::write_file_durably(absolute_dir(install_dir) / kUpdateScript,
                                       update_script_text(install_dir), kScriptMode);
}

void run_update_script(const std::filesystem::path& install_dir) {
    const auto dir = absolute_dir(install_dir);
    const auto script = dir / kUpdateScript;
    std::error_code ec;
    if (!std::filesystem::exists(script, ec))
        return;

    // The script outlives us; a failure to start it leaves the staged update for a later run.
    (void)platform::spawn_program({"sh", {script.string()}, dir},
                                  platform::ChildReaping::DetachedThread);
}

Result<SwapFinish> finish_launcher_swap(const std::filesystem::path& install_dir) {
    const auto dir = absolute_dir(install_dir);
    const auto script = dir / kUpdateScript;
    if (!present(script))
        return SwapFinish::NothingToDo;
    const auto launcher = dir / kLauncherName;
    const auto staged = dir / kStagedLauncher;
    SwapFinish finish = SwapFinish::NothingToDo;
    if (is_plain_file(staged)) {
        keep_old_launcher(launcher, dir / kOldLauncher);
        if (::rename(staged.c_str(), launcher.c_str()) != 0)
            return fail("could not put " + staged.string() +
                        " in place: " + platform::os_error(errno));
        struct stat st {};
        if (::stat(launcher.c_str(), &st) == 0)
            (void)::chmod(launcher.c_str(),
                          (st.st_mode & 07777) | kExecutableBits); // as the script does
        finish = SwapFinish::Swapped;
    }
    if (::unlink(script.c_str()) != 0 && errno != ENOENT)
        return fail("could not remove " + script.string() + ": " + platform::os_error(errno));
    return finish;
}

} // namespace vxr::update
