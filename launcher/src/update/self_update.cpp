#include "update/self_update.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/durable_file.hpp"
#include "platform/process.hpp"

namespace vxr::update {

namespace {

constexpr const char* kScriptName = "update_launcher.sh";
constexpr unsigned kScriptMode = 0755;
// The script gives the launcher this long to exit before it moves the executable.
constexpr int kExitGraceSeconds = 2;

// The script runs with the installation directory as its working directory, so its paths
// must not depend on ours.
std::filesystem::path absolute_dir(const std::filesystem::path& install_dir) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(install_dir, ec);
    return ec ? install_dir : abs;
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
    const auto dir = absolute_dir(install_dir);
    const std::string launcher = shell_quote((dir / "vxr-launcher").string());
    const std::string update = shell_quote((dir / "vxr-launcher.update").string());
    const std::string old = shell_quote((dir / "vxr-launcher.old").string());
    return fmt::format("#!/bin/sh\n"
                       "sleep {grace}\n"
                       "[ -f {old} ] && rm -f {old}\n"
                       "[ -f {launcher} ] && mv -f {launcher} {old}\n"
                       "[ -f {update} ] && mv -f {update} {launcher}\n"
                       "chmod +x {launcher}\n"
                       "{launcher} &\n"
                       "rm -f \"$0\"\n",
                       fmt::arg("grace", kExitGraceSeconds), fmt::arg("old", old),
                       fmt::arg("launcher", launcher), fmt::arg("update", update));
}

void write_update_script(const std::filesystem::path& install_dir) {
    // Written whole and renamed into place: a cut-off script could move the launcher aside
    // without putting the new one in its place, and a link planted under its name is
    // replaced rather than written through. No script at all leaves the staged update for a
    // later run.
    (void)platform::write_file_durably(absolute_dir(install_dir) / kScriptName,
                                       update_script_text(install_dir), kScriptMode);
}

void run_update_script(const std::filesystem::path& install_dir) {
    const auto dir = absolute_dir(install_dir);
    const auto script = dir / kScriptName;
    std::error_code ec;
    if (!std::filesystem::exists(script, ec))
        return;

    // The script outlives us; a failure to start it leaves the staged update for a later run.
    (void)platform::spawn_program({"sh", {script.string()}, dir},
                                  platform::ChildReaping::DetachedThread);
}

} // namespace vxr::update
