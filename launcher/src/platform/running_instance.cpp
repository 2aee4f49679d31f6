#include "platform/running_instance.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/os_error.hpp"
#include "platform/thread.hpp"

namespace vxr::platform {

namespace {

constexpr char kRequest = 's';
constexpr char kAnswer = 'k';
// A listener answers at once; a peer that says nothing for this long is not one.
constexpr timeval kAnswerTimeout{2, 0};
constexpr int kBacklog = 4;

struct Address {
    sockaddr_un addr{};
    socklen_t length = 0;
};

Result<Address> address_of(const std::filesystem::path& install_dir) {
    struct stat st {};
    if (::stat(install_dir.c_str(), &st) != 0)
        return fail("could not examine " + install_dir.string() + ": " + os_error(errno));
    const std::string name = fmt::format("vexara-launcher/{:x}:{:x}", st.st_dev, st.st_ino);
    Address a;
    a.addr.sun_family = AF_UNIX;
    // The leading NUL puts the name in the abstract namespace.
    std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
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

} // namespace

Result<Unit> listen_for_show_requests(const std::filesystem::path& install_dir,
                                      std::function<void()> on_request) {
    const Address a = TRY(address_of(install_dir));
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener.valid())
        return fail("could not make a socket: " + os_error(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0)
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
    const Address a = TRY(address_of(install_dir));
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid())
        return fail("could not make a socket: " + os_error(errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.addr), a.length) != 0)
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
