#include "platform/running_instance.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "platform/log.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"

namespace vxr::platform {

namespace {

namespace fs = std::filesystem;

constexpr char kRequest = 's';
constexpr char kAnswer = 'k';
// A listener answers at once; a peer that says nothing for this long is not one.
constexpr timeval kAnswerTimeout{2, 0};
constexpr int kBacklog = 4;

// Where the socket lives: a folder only this user may enter, held open so that the name is
// reached through the folder that was checked (and stays short whatever the folder's path).
struct Place {
    Fd folder;
    std::string name;
    sockaddr_un addr{};
    socklen_t length = 0;
};

// A folder of this user's that no one else may enter: 0700 and ours, as the runtime folder
// must be.
bool is_private_folder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 07777) == 0700;
}

Fd open_folder(const fs::path& dir) {
    return Fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

// The session's runtime folder when it is set and private; else the launcher's folder in
// the state home (the log's), which a listener makes 0700 and an asker only opens.
enum class Make { Yes, No };
Result<Fd> private_folder(Make make) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/')
        if (Fd fd = open_folder(runtime); fd.valid() && is_private_folder(fd.get()))
            return fd;
    const auto log = log_file_path(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
    if (!log)
        return fail(std::string("neither XDG_RUNTIME_DIR nor HOME names a private folder"));
    const fs::path dir = log->parent_path();
    if (make == Make::Yes) {
        TRY(create_private_dirs(dir));
        // A folder of ours that an older start left open to others is closed to them.
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid())
            (void)::chmod(dir.c_str(), 0700);
    }
    Fd fd = open_folder(dir);
    if (!fd.valid())
        return fail("could not open " + dir.string() + ": " + os_error(errno));
    if (!is_private_folder(fd.get()))
        return fail(dir.string() + " is not a folder of this user's alone (0700)");
    return fd;
}

Result<Place> place_of(const fs::path& install_dir, Make make) {
    struct stat st {};
    if (::stat(install_dir.c_str(), &st) != 0)
        return fail("could not examine " + install_dir.string() + ": " + os_error(errno));
    Place p;
    p.folder = TRY(private_folder(make));
    p.name = fmt::format("vexara-launcher-{:x}-{:x}.socket", st.st_dev, st.st_ino);
    // Through the open folder: the path is short, and it is the folder that was checked.
    const std::string path = fmt::format("/proc/self/fd/{}/{}", p.folder.get(), p.name);
    p.addr.sun_family = AF_UNIX;
    std::memcpy(p.addr.sun_path, path.c_str(), path.size() + 1);
    p.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return p;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

void set_timeout(int fd) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout);
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kAnswerTimeout, sizeof kAnswerTimeout);
}

void answer(int fd, const std::function<void()>& on_request) {
    if (!same_user(fd))
        return;
    set_timeout(fd);
    char request = 0;
    if (::recv(fd, &request, 1, 0) != 1 || request != kRequest)
        return;
    on_request();
    (void)::send(fd, &kAnswer, 1, MSG_NOSIGNAL); // a peer that left has nothing to learn
}

// A socket left by a launcher that crashed: the caller holds the installation, so no
// launcher of it listens there. Anything but a socket is left for bind to refuse.
void remove_stale_socket(const Place& p) {
    struct stat st {};
    if (::fstatat(p.folder.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISSOCK(st.st_mode))
        (void)::unlinkat(p.folder.get(), p.name.c_str(), 0);
}

} // namespace

Result<Unit> listen_for_show_requests(const std::filesystem::path& install_dir,
                                      std::function<void()> on_request) {
    const Place p = TRY(place_of(install_dir, Make::Yes));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid())
        return fail("could not make a socket: " + os_error(errno));
    remove_stale_socket(p);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&p.addr), p.length) != 0)
        return fail("could not bind the show-request socket: " + os_error(errno));
    if (::listen(listener.get(), kBacklog) != 0)
        return fail("could not listen for show requests: " + os_error(errno));
    start_detached([listener = std::move(listener), on_request = std::move(on_request)] {
        for (;;) {
            Fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.valid())
                answer(peer.get(), on_request);
            else if (errno != EINTR && errno != ECONNABORTED)
                return;
        }
    });
    return Unit{};
}

Result<Unit> ask_to_show(const std::filesystem::path& install_dir) {
    const Place p = TRY(place_of(install_dir, Make::No));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail("could not make a socket: " + os_error(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&p.addr), p.length) != 0)
        return fail("no launcher answers: " + os_error(errno));
    if (!same_user(fd.get()))
        return fail("the launcher that answers is another user's");
    set_timeout(fd.get());
    char reply = 0;
    if (::send(fd.get(), &kRequest, 1, MSG_NOSIGNAL) != 1 || ::recv(fd.get(), &reply, 1, 0) != 1 ||
        reply != kAnswer)
        return fail("the launcher did not answer");
    return Unit{};
}

} // namespace vxr::platform
