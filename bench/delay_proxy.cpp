// vxr-bench-proxy: a TCP relay on 127.0.0.1 that holds every chunk it forwards for a fixed
// time before passing it on, in each direction and in order, so a loopback server looks as
// far away as a real one. Each connection gets its own threads, so many may run at once.
//
//   vxr-bench-proxy LISTEN_PORT TARGET_PORT ONE_WAY_DELAY_MS
//
// LISTEN_PORT 0 picks a free port. Once listening it prints "listening on 127.0.0.1:PORT"
// on standard output; it runs until it is killed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "write_all.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadSize = 65536;
// A reader stops taking data while this much waits to be sent, so a slow receiver cannot
// make the relay hold a whole transfer.
constexpr std::size_t kMaxQueuedBytes = 8 << 20;

struct Chunk {
    Clock::time_point due;
    std::vector<char> bytes; // empty: the sender closed its side
};

// One direction of a connection: chunks wait here until their time has come.
class Pipe {
  public:
    void push(Chunk chunk) {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return queued_ < kMaxQueuedBytes; });
        queued_ += chunk.bytes.size();
        chunks_.push_back(std::move(chunk));
        ready_.notify_one();
    }
    Chunk pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !chunks_.empty(); });
        Chunk chunk = std::move(chunks_.front());
        chunks_.pop_front();
        queued_ -= chunk.bytes.size();
        room_.notify_one();
        return chunk;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    std::deque<Chunk> chunks_;
    std::size_t queued_ = 0;
};

void read_side(int from, Pipe& pipe, std::chrono::milliseconds delay) {
    std::vector<char> buffer(kReadSize);
    for (;;) {
        const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        pipe.push({Clock::now() + delay, std::vector<char>(buffer.begin(), buffer.begin() + n)});
    }
    pipe.push({Clock::now() + delay, {}});
}

void write_side(int to, int from, Pipe& pipe) {
    bool broken = false;
    for (;;) {
        Chunk chunk = pipe.pop();
        std::this_thread::sleep_until(chunk.due);
        if (chunk.bytes.empty()) {
            ::shutdown(to, SHUT_WR);
            return;
        }
        if (!broken && !vxr::bench::write_all(to, chunk.bytes.data(), chunk.bytes.size())) {
            // The receiver is gone: stop the sender too, and drain until its end arrives.
            broken = true;
            ::shutdown(from, SHUT_RDWR);
        }
    }
}

void relay(int client, int target_port, std::chrono::milliseconds delay) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(target_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address)) {
        ::close(client);
        if (server >= 0)
            ::close(server);
        return;
    }
    // The delay is the relay's only cost: no coalescing of small writes on top of it.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    Pipe up, down;
    std::thread up_reader(read_side, client, std::ref(up), delay);
    std::thread up_writer(write_side, server, client, std::ref(up));
    std::thread down_reader(read_side, server, std::ref(down), delay);
    std::thread down_writer(write_side, client, server, std::ref(down));
    up_reader.join();
    up_writer.join();
    down_reader.join();
    down_writer.join();
    ::close(client);
    ::close(server);
}

bool parse_int(const char* text, int low, int high, int& value) {
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < low || v > high)
        return false;
    value = static_cast<int>(v);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    int listen_port = 0, target_port = 0, delay_ms = 0;
    if (argc != 4 || !parse_int(argv[1], 0, 65535, listen_port) ||
        !parse_int(argv[2], 1, 65535, target_port) || !parse_int(argv[3], 0, 60000, delay_ms)) {
        std::fputs("usage: vxr-bench-proxy LISTEN_PORT TARGET_PORT ONE_WAY_DELAY_MS\n", stderr);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);

    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(listen_port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 1024) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "vxr-bench-proxy: cannot listen: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    const std::chrono::milliseconds delay(delay_ms);
    for (;;) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE)
                continue;
            std::fprintf(stderr, "vxr-bench-proxy: accept: %s\n", std::strerror(errno));
            return 1;
        }
        std::thread(relay, client, target_port, delay).detach();
    }
}
