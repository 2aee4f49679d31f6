// The ticket server's request handling: each input goes as one HTTP request over a real
// loopback connection to a server running in this process, the way the game client talks
// to it. The server's own deadline ends a request that never completes; the write side is
// shut after the bytes, so every input reaches the server whole and answers at once.
//
// Kept on its own: the server is being reworked, and this target follows it.

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "account/endpoints.hpp"
#include "account/ticket_server.hpp"
#include "account/token_store.hpp"
#include "fuzz/fuzz_support.hpp"

namespace {

using vxr::fuzz::require;
using namespace vxr::account;

constexpr std::string_view kSecret = "fuzz-ticket-secret";
// Only for inputs the server leaves hanging; a complete request is answered at once.
constexpr int kReplyTimeoutMs = 2000;
// More than any answer of this server; the rest is not looked at.
constexpr std::size_t kMaxReply = 16 * 1024;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port that refuses connections: bound, never listening, held for the whole run, so the
// identity provider and the back end of an authorized request fail at once.
std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    require(fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0,
            "a loopback port can be held closed");
    return ntohs(address.sin_port);
}

std::uint16_t server_port() {
    static const std::uint16_t port = [] {
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(closed_port());
        Endpoints endpoints{nowhere + "/backend", nowhere + "/token", nowhere + "/authorize",
                            nowhere + "/enroll"};
        auto bound = bind_ticket_server();
        require(bound.has_value(), "the ticket server binds");
        const std::uint16_t bound_port = bound->port;
        // libFuzzer's SIGALRM comes every few seconds, without SA_RESTART. The launcher installs
        // no signal handlers, so its server threads never see an interrupted call: keep it that
        // way here by leaving the signal to this thread (the server's threads inherit the mask).
        sigset_t alarm, previous;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alarm, &previous);
        // The socket already listens: connections wait in its backlog until serving starts.
        std::thread(run_ticket_server, std::move(*bound), std::string(kSecret),
                    std::move(endpoints), TokenStoreName{"vxr-fuzz", "refresh_token"})
            .detach();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return bound_port;
    }();
    return port;
}

// libFuzzer's SIGALRM (its hang check) interrupts a connect that waits for a full accept
// queue; the connection goes on, so wait for its outcome instead of failing.
bool connect_to(int fd, const sockaddr_in& address) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINTR)
        return false;
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return false;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    errno = error;
    return error == 0;
}

// Sends the request, shuts the write side and reads until the server closes (or the time-out).
std::string exchange(std::string_view request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(fd >= 0, "a client socket opens");
    const sockaddr_in address = loopback(server_port());
    if (!connect_to(fd, address)) {
        const std::string why = std::string("the ticket server accepts connections (connect: ") +
                                std::strerror(errno) + ")";
        require(false, why.c_str());
    }

    // The server may answer and close before reading everything (a refused secret): stop then.
    for (std::size_t sent = 0; sent < request.size();) {
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);

    std::string reply;
    std::array<char, 4096> buffer;
    while (reply.size() < kMaxReply) {
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, kReplyTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break;
        ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        reply.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Statuses this server gives only to a request that passed the secret check: the routes'
// answers and the body limit, which applies after the check.
bool past_secret_check(std::string_view reply) {
    for (std::string_view status : {"200", "404", "413", "500"}) {
        const std::string line = "HTTP/1.1 " + std::string(status) + " ";
        if (reply.starts_with(line) || reply.find("\r\n\r\n" + line) != std::string_view::npos)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view request = vxr::fuzz::as_text(data, size);
    const std::string reply = exchange(request);
    if (request.find(kSecret) == std::string_view::npos)
        require(!past_secret_check(reply), "a request without the secret is refused");
    return 0;
}
