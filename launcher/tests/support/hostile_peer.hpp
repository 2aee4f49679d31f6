#pragma once
// A hostile local process, played over raw loopback sockets: connections that say nothing,
// dribble, or send without end, and a look at what the serving process holds meanwhile.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace vxr::test {

using Clock = std::chrono::steady_clock;

inline sockaddr_in loopback_address(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

// A connected socket to 127.0.0.1:`port` that has sent nothing, or -1.
inline int open_silent_connection(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback_address(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What a stalling client saw of the server: it gave up on the request (closed the
// connection or refused it) before the client was done, or it kept waiting for all of it.
enum class Stall { GaveUp, KeptWaiting };

// Sends `request` one byte per `gap`, watching for the server to give up on it; what the
// server answered goes to `answer`. An incomplete request is then left hanging until the
// server gives up (or 30 s pass).
inline Stall stall(int fd, const std::string& request, std::chrono::milliseconds gap, bool complete,
                   std::string* answer = nullptr) {
    char buffer[256];
    auto keep = [&](ssize_t n) {
        if (n > 0 && answer)
            answer->append(buffer, static_cast<std::size_t>(n));
        return Stall::GaveUp;
    };
    for (char c : request) {
        // A server that answers and closes while bytes of ours are still unread resets the
        // connection; its answer has arrived all the same, and is read before giving up.
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1)
            return keep(::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT));
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return keep(n);
        std::this_thread::sleep_for(gap);
    }
    if (complete)
        return Stall::KeptWaiting;
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? keep(n) : Stall::KeptWaiting;
}

// What a flood of bytes achieved: how many the server's side took before it answered or
// closed, and its answer.
struct Flooded {
    std::size_t sent = 0;
    std::string answer;
};

// Sends `head`, then `piece` over and over for `total` more bytes, reading the server's answer
// meanwhile; ends when the server has closed the connection (or after a minute).
inline Flooded flood(int fd, const std::string& head, const std::string& piece, std::size_t total) {
    Flooded out;
    const std::size_t end = head.size() + total;
    const auto give_up = Clock::now() + std::chrono::minutes(1);
    char buffer[4096];
    while (Clock::now() < give_up) {
        const bool writing = out.sent < end;
        pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                out.answer.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR))
                break;
        }
        if (writing && (p.revents & POLLOUT)) {
            const bool in_head = out.sent < head.size();
            const std::size_t at = in_head ? out.sent : (out.sent - head.size()) % piece.size();
            const std::string& from = in_head ? head : piece;
            const std::size_t size = std::min(from.size() - at, end - out.sent);
            ssize_t n = ::send(fd, from.data() + at, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                out.sent += static_cast<std::size_t>(n);
        }
    }
    return out;
}

// Keeps `count` connections to 127.0.0.1:`port` open that never send a byte: each one the
// server closes is opened again at once.
class SilentCrowd {
  public:
    SilentCrowd(int port, std::size_t count)
        : port_(port), count_(count), thread_([this] { run(); }) {}
    SilentCrowd(const SilentCrowd&) = delete;
    SilentCrowd& operator=(const SilentCrowd&) = delete;
    ~SilentCrowd() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Connections opened so far.
    std::size_t opened() const { return opened_; }

  private:
    void run() {
        std::vector<pollfd> fds(count_, pollfd{-1, POLLIN, 0});
        const sockaddr_in addr = loopback_address(port_);
        while (!stop_) {
            for (auto& p : fds) {
                if (p.fd >= 0)
                    continue;
                p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                (void)::connect(p.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
                ++opened_;
            }
            if (::poll(fds.data(), fds.size(), 10) <= 0)
                continue;
            for (auto& p : fds) {
                if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                    ::close(p.fd);
                    p.fd = -1;
                }
            }
        }
        for (auto& p : fds)
            if (p.fd >= 0)
                ::close(p.fd);
    }

    const int port_;
    const std::size_t count_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> opened_{0};
    std::thread thread_;
};

// For a child process right after fork(): opens `count` (at most 4096) connections to
// 127.0.0.1:`port` that never send a byte, writes a byte to `ready` once each has connected or
// been closed (or after 20 s), and holds them until `done` is closed. Async-signal-safe calls
// only, as the parent has other threads.
[[noreturn]] inline void hold_idle_connections(int port, int count, int ready, int done) {
    constexpr int kMost = 4096;
    static pollfd waiting[kMost];
    count = count < kMost ? count : kMost;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &limit); // a lower limit only means fewer connections
    }
    const sockaddr_in addr = loopback_address(port);
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd >= 0)
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        waiting[i] = pollfd{fd, POLLOUT, 0};
    }
    for (int round = 0, left = count; left > 0 && round < 200; ++round) {
        if (::poll(waiting, static_cast<nfds_t>(count), 100) <= 0)
            continue;
        for (int i = 0; i < count; ++i) {
            if (waiting[i].fd >= 0 && waiting[i].revents != 0) {
                waiting[i].fd = -waiting[i].fd - 1; // kept open, no longer watched
                --left;
            }
        }
    }
    (void)::write(ready, "r", 1);
    char c = 0;
    while (::read(done, &c, 1) > 0) {
    }
    ::_exit(0);
}

// Open file descriptors of this process.
inline std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Resident memory of this process, in bytes (VmRSS).
inline std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::size_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

} // namespace vxr::test
