/*
 * Finds the game client, builds its command line and ties the launcher's life to it. Planning only
 * inspects the file system and yields no command when the client is absent; launching turns that
 * into an error the player can read. After a successful start, a detached thread waits for the
 * child and then ends the whole process.
 */
#include "app/client_launch.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace vxr::app {

namespace fs = std::filesystem;

namespace {

// Uses stat rather than lstat, so a symbolic link counts only if its target exists.
bool exists_following_links(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

std::optional<ClientCommand> plan_client_launch(const fs::path& install_dir,
                                                const std::string& ticket,
                                                const std::string& server_value,
                                                std::optional<std::uint16_t> refresh_port,
                                                const std::optional<std::string>& refresh_secret) {
    fs::path first = install_dir / kClientName;
    // If the current directory cannot be determined, the bare name stays and is resolved relative
    // to it by the system.
    fs::path second = kClientName;
    std::error_code ec;
    if (fs::path cwd = fs::current_path(ec); !ec)
        second = cwd / kClientName;

    ClientCommand command;
    if (exists_following_links(first))
        command.program = first;
    else if (exists_following_links(second))
        command.program = second;
    else
        return std::nullopt;

    command.args = {"--ticket", ticket, "--server", server_value};
    if (refresh_port && refresh_secret) {
        command.args.insert(command.args.end(), {"--refresh-port", std::to_string(*refresh_port),
                                                 "--refresh-secret", *refresh_secret});
    }
    // The client runs in the directory it was found in, so /opt/game/vxr-client works in
    // /opt/game. Only the bare fallback name has no parent path and takes the installation
    // directory.
    command.working_dir =
        command.program.has_parent_path() ? command.program.parent_path() : install_dir;
    return command;
}

Result<Unit> launch_client(const std::optional<ClientCommand>& command) {
    if (!command) {
        platform::log_line(fmt::format("[LAUNCHER] {}", kClientNotFound));
        return fail(std::string(kClientNotFound));
    }
    // Reaping is left to the caller because the thread below collects the child with waitpid.
    auto started =
        platform::spawn_program({command->program.string(), command->args, command->working_dir},
                                platform::ChildReaping::Caller);
    if (!started) {
        platform::log_line("[LAUNCHER] Failed to spawn client: " + started.error());
        return fail("Failed to start the game client: " + started.error());
    }
    platform::start_detached([pid = *started] {
        int status = 0;
        // A signal can interrupt the wait while the client still runs, so EINTR waits again; any
        // other result ends the loop.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        platform::log_line("[LAUNCHER] Client exited; closing launcher.");
        // _exit does not flush stdio buffers, so pending output is written out first.
        std::fflush(stdout);
        ::_exit(0);
    });
    return Unit{};
}

} // namespace vxr::app
