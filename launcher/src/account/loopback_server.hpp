#pragma once
// The guard around the launcher's two loopback HTTP servers (ticket refresh, browser sign-in
// callback). httplib parses requests and writes answers; the guard decides which connections
// are read, how much of a request is read and for how long, so that another local process can
// neither stall a server nor swell the launcher's memory or descriptor count.
//
// Debian's cpp-httplib is a compiled library: its CPPHTTPLIB_* limits are fixed inside it and
// cannot be set per target. It caps the length of one header line (8 KiB), but not a chunked
// body, the number of headers, a request's total time, nor the connections it holds.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace httplib {
class Server;
}

namespace vxr::account {

// What one loopback server takes from its callers. Every request is read on a connection of
// its own, and the connection is closed after its answer.
struct LoopbackLimits {
    // Connections open at once. When all places are taken, a new connection takes the place of
    // the one that has waited longest without sending a byte; when every open connection has
    // sent something, the new one is closed at once.
    std::size_t max_connections = 0;
    // The request line and the headers together, in bytes and in lines: 431 beyond either.
    std::size_t max_head = 0;
    std::size_t max_head_lines = 0;
    // The whole request, head and body, however the body is framed: 413 beyond, and nothing
    // past it is read.
    std::size_t max_request = 0;
    // The whole request must have arrived this long after its connection was accepted: 408.
    std::chrono::milliseconds request_deadline{0};
    // The whole answer must be written within this.
    std::chrono::milliseconds answer_deadline{0};
    // Names the server in the log line that counts refused connections, prefix included,
    // e.g. "[LAUNCHER-IPC] Ticket server".
    std::string log_name;
};

// A server not yet bound. Bind it with bind_loopback; listen_after_bind then serves under
// `limits` until stop(), which closes the connections whose request has not fully arrived and
// waits for the others' answers.
std::unique_ptr<httplib::Server> make_loopback_server(LoopbackLimits limits);

// Binds a server made by make_loopback_server to a free port on 127.0.0.1, with room in the
// kernel's queue for a burst of connections: the port, or -1 with errno set.
int bind_loopback(httplib::Server& server);

} // namespace vxr::account
