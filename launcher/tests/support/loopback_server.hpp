#pragma once
// An in-process HTTP server on a free 127.0.0.1 port, for tests that talk to real sockets.
// Routes are added to `http` before start().

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace vxr::test {

class LoopbackServer {
  public:
    httplib::Server http;

    // One thread per connection the updater may hold open at once (32, each kept alive for
    // seconds between requests), with room: with the library's default of a few threads, a
    // request waits for another connection's keep-alive to run out.
    LoopbackServer() {
        http.new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
    }
    static constexpr std::size_t kThreads = 64;

    void start() {
        port_ = http.bind_to_any_port("127.0.0.1");
        if (port_ <= 0)
            throw std::runtime_error("could not bind a loopback port");
        thread_ = std::thread([this] { http.listen_after_bind(); });
        while (!http.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        if (thread_.joinable()) {
            http.stop();
            thread_.join();
        }
    }
    int port() const { return port_; }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    int port_ = 0;
    std::thread thread_;
};

} // namespace vxr::test
