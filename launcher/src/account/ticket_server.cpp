#include "account/ticket_server.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "account/game_ticket.hpp"
#include "account/records.hpp"
#include "platform/log.hpp"

namespace vxr::account {

namespace {

using platform::log_line;

constexpr const char* kPlainText = "text/plain; charset=UTF-8";
using Clock = std::chrono::steady_clock;

// The client sends no body worth reading; anything larger is refused unread.
constexpr std::size_t kMaxBody = std::size_t{64} * 1024;
// The whole request (head and body) must arrive within this, however it trickles in: a
// connection that sends nothing, or a byte now and then, gives up its thread after it.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// Threads that read requests; handling itself is serialised below. More than one, so a
// silent connection cannot keep every other client waiting for its time-out.
constexpr std::size_t kReaderThreads = 4;

// A connection's stream whose reads share one deadline. httplib's own stream bounds each
// read separately, so a client dribbling a byte every few seconds would never run out.
class DeadlineStream final : public httplib::Stream {
  public:
    DeadlineStream(int sock, Clock::time_point read_deadline)
        : sock_(sock), read_deadline_(read_deadline) {}

    bool is_readable() const override { return wait(POLLIN, read_deadline_); }
    bool is_writable() const override { return wait(POLLOUT, Clock::now() + kWriteTimeout); }

    ssize_t read(char* ptr, size_t size) override {
        if (!is_readable())
            return -1;
        ssize_t n;
        do
            n = ::recv(sock_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }
    using httplib::Stream::write;
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable())
            return -1;
        ssize_t n;
        do
            n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }
    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return sock_; }

  private:
    bool wait(short events, Clock::time_point until) const {
        while (true) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd p{sock_, events, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0;
        }
    }

    int sock_;
    Clock::time_point read_deadline_;
};

// One request per connection, read under one deadline (see DeadlineStream).
class LoopbackServer final : public httplib::Server {
    bool process_and_close_socket(socket_t sock) override {
        DeadlineStream stream(sock, Clock::now() + kRequestDeadline);
        bool closed = false;
        bool ok = process_request(stream, true, closed, [](httplib::Request&) {});
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return ok;
    }
};

bool authorized(const httplib::Request& req, const std::string& expected) {
    // Header names compare without regard to case (httplib's header map does so).
    auto [first, last] = req.headers.equal_range("Authorization");
    bool ok = false;
    for (auto it = first; it != last; ++it) {
        const std::string& value = it->second;
        // Constant time over the secret's length, so timing says nothing about a near miss.
        if (value.size() == expected.size() &&
            CRYPTO_memcmp(value.data(), expected.data(), expected.size()) == 0)
            ok = true;
    }
    return ok;
}

std::string json_member(const char* name, const std::string& text) {
    nlohmann::json body = nlohmann::json::object();
    body[name] = text;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One refresh: the ticket, or the failure text.
Result<std::string> refresh_ticket(const Endpoints& endpoints, const TokenStoreName& store) {
    auto stored = load_refresh_token(store);
    if (!stored)
        return fail("no refresh token in keyring");
    log_line("[LAUNCHER-IPC] exchanging refresh_token at Authentik");
    auto tokens = refresh_tokens(endpoints, *stored);
    if (!tokens)
        return fail("refresh exchange failed: " + tokens.error().text);
    log_line(std::string("[LAUNCHER-IPC] exchange OK — got new refresh_token: ") +
             (tokens->refresh_token ? "true" : "false"));
    // Stored before the ticket is minted and answered, so a client that reconnects at once
    // never meets the superseded token.
    if (tokens->refresh_token)
        (void)save_refresh_token(*tokens->refresh_token, store); // logged there
    log_line("[LAUNCHER-IPC] minting fresh game ticket");
    return request_game_ticket(endpoints, tokens->access_token);
}

} // namespace

TicketServer::TicketServer() = default;
TicketServer::TicketServer(TicketServer&&) noexcept = default;
TicketServer& TicketServer::operator=(TicketServer&&) noexcept = default;
TicketServer::~TicketServer() = default;

Result<TicketServer> bind_ticket_server() {
    TicketServer out;
    out.server = std::make_unique<LoopbackServer>();
    int port = out.server->bind_to_any_port("127.0.0.1");
    if (port <= 0 || port > 65535)
        return fail("could not bind 127.0.0.1:0");
    out.port = static_cast<std::uint16_t>(port);
    return out;
}

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
void run_ticket_server(TicketServer bound, std::string secret, Endpoints endpoints,
                       TokenStoreName store) {
    if (!bound.server)
        return;
    httplib::Server& server = *bound.server;
    const std::string expected = "Bearer " + secret;
    std::mutex one_at_a_time;

    server.new_task_queue = [] { return new httplib::ThreadPool(kReaderThreads); };
    // One request per connection (LoopbackServer): an unread body can never be taken for the
    // next request.
    server.set_payload_max_length(kMaxBody);

    // Authorized requests only, with their body read (and discarded).
    auto handle = [&](const httplib::Request& req, httplib::Response& res) {
        // The raw target, so that a query string or a trailing slash does not match.
        if (req.method != "POST" || req.target != "/refresh") {
            res.status = 404;
            res.set_content("not found", kPlainText);
            return;
        }
        std::lock_guard guard(one_at_a_time);
        log_line("[LAUNCHER-IPC] /refresh request received");
        auto ticket = refresh_ticket(endpoints, store);
        if (!ticket) {
            log_line("[LAUNCHER-IPC] refresh failed: " + ticket.error());
            res.status = 500;
            res.set_content(json_member("error", ticket.error()), "application/json");
            return;
        }
        res.status = 200;
        res.set_content(json_member("ticket", *ticket), "application/json");
    };
    // Runs before the body is read, for every method and path.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        if (!authorized(req, expected)) {
            res.status = 401;
            res.set_content("unauthorized", kPlainText);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Neither Content-Length nor Transfer-Encoding: HTTP/1.1 says there is no body, but
        // httplib would wait for the connection to close before routing. Served now.
        if (!req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            handle(req, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // Methods without a catch-all route below would get httplib's own 400.
        static const char* const kRouted[] = {"GET",   "HEAD",   "POST",   "PUT",
                                              "PATCH", "DELETE", "OPTIONS"};
        for (const char* m : kRouted)
            if (req.method == m)
                return httplib::Server::HandlerResponse::Unhandled;
        res.status = 404;
        res.set_content("not found", kPlainText);
        return httplib::Server::HandlerResponse::Handled;
    });

    const std::string any = ".*";
    server.Get(any, handle);
    server.Post(any, handle);
    server.Put(any, handle);
    server.Patch(any, handle);
    server.Delete(any, handle);
    server.Options(any, handle);

    server.listen_after_bind();
}
// NOLINTEND(performance-unnecessary-value-param)

} // namespace vxr::account
