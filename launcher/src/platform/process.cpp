/*
 * Builds an argument array and spawn attributes, starts the program with posix_spawnp, and on
 * request hands the pid to a detached thread that waits for it. The posix_spawn calls return their
 * error number instead of setting errno, so each result goes straight to os_error.
 */
#include "platform/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

#include "platform/os_error.hpp"

extern char** environ;

namespace vxr::platform {

namespace {

// The spawn attributes and file actions, destroyed however the start ends.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    // Each flag is set only after its init succeeds, so the destructor never destroys something
    // uninitialised.
    bool attr_ready = false;
    bool actions_ready = false;

    SpawnSetup() = default;
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        if (actions_ready)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ready)
            posix_spawnattr_destroy(&attr);
    }

    // 0, or the error number.
    int prepare(const std::optional<std::filesystem::path>& working_dir) {
        if (int rc = posix_spawnattr_init(&attr); rc != 0)
            return rc;
        attr_ready = true;
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        if (int rc = posix_spawnattr_setsigdefault(&attr, &all); rc != 0)
            return rc;
        if (int rc = posix_spawnattr_setsigmask(&attr, &none); rc != 0)
            return rc;
        // Without these flags the spawn would ignore the signal set and mask stored above.
        if (int rc =
                posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
            rc != 0)
            return rc;
        if (int rc = posix_spawn_file_actions_init(&actions); rc != 0)
            return rc;
        actions_ready = true;
        // The change of directory happens in the child, so this process keeps its own.
        if (working_dir)
            return posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
        return 0;
    }
};

void wait_for(pid_t pid) {
    int status = 0;
    // EINTR means a signal cut the wait short, so it is retried; any other failure ends the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

Result<pid_t> spawn_program(const ProgramStart& start, ChildReaping reaping) {
    // argv needs writable char pointers, so the strings are copied here; owned must not change
    // once argv points into it.
    std::vector<std::string> owned;
    owned.reserve(start.args.size() + 1);
    owned.push_back(start.program);
    owned.insert(owned.end(), start.args.begin(), start.args.end());
    std::vector<char*> argv;
    argv.reserve(owned.size() + 1);
    for (auto& a : owned)
        argv.push_back(a.data());
    // The null pointer marks the end of argv; with no arguments it holds just the program and
    // this.
    argv.push_back(nullptr);

    SpawnSetup setup;
    if (int rc = setup.prepare(start.working_dir); rc != 0)
        return fail(os_error(rc));
    pid_t pid = 0;
    if (int rc = posix_spawnp(&pid, start.program.c_str(), &setup.actions, &setup.attr, argv.data(),
                              environ);
        rc != 0)
        return fail(os_error(rc));

    if (reaping == ChildReaping::DetachedThread) {
        try {
            std::thread(wait_for, pid).detach();
        } catch (const std::system_error&) {
            // No thread to spare: the child stays a zombie until we exit, which is harmless.
        }
    }
    return pid;
}

Result<Unit> open_url(std::string_view url) {
    // The url travels as a single argument, so spaces or shell characters in it are not
    // interpreted on the way to xdg-open.
    auto started =
        spawn_program({"xdg-open", {std::string(url)}, std::nullopt}, ChildReaping::DetachedThread);
    if (!started)
        return fail("failed to start xdg-open: " + started.error());
    return Unit{};
}

} // namespace vxr::platform
