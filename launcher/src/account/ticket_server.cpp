#include "account/ticket_server.hpp"

#include <openssl/crypto.h>

#include <chrono>
#include <mutex>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "account/game_ticket.hpp"
#include "account/loopback_server.hpp"
#include "account/records.hpp"
#include "platform/log.hpp"

namespace vxr::account {

namespace {

using platform::log_line;

constexpr const char* kPlainText = "text/plain; charset=UTF-8";

// The client sends no body worth reading; anything larger is refused unread.
constexpr std::size_t kMaxBody = std::size_t{64} * 1024;
// The client's request line and handful of headers fit many times over.
constexpr std::size_t kMaxHead = std::size_t{8} * 1024;
constexpr std::size_t kMaxHeadLines = 32;
// The whole request (head and body) must arrive within this, however it trickles in: a
// connection that sends nothing, or a byte now and then, gives up its place after it.
constexpr auto kRequestDeadline = std::chrono::seconds(5);
// Writing the answer, however slowly the client reads it.
constexpr auto kAnswerDeadline = std::chrono::seconds(5);
// One game client asks for one refresh at a time; the rest leaves room for a client that
// reconnects while its old connection is still open, and for stray probes, while holding at
// most this many descriptors and reader threads of the process the updater shares.
constexpr std::size_t kMaxConnections = 8;

LoopbackLimits ticket_server_limits() {
    return LoopbackLimits{.max_connections = kMaxConnections,
                          .max_head = kMaxHead,
                          .max_head_lines = kMaxHeadLines,
                          .max_request = kMaxHead + kMaxBody,
                          .request_deadline = kRequestDeadline,
                          .answer_deadline = kAnswerDeadline,
                          .log_name = "[LAUNCHER-IPC] Ticket server"};
}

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
    auto answer = refresh_tokens(endpoints, *stored);
    if (!answer)
        return fail("refresh exchange failed: " + answer.error());
    if (const auto* rejected = std::get_if<TokenRejected>(&*answer))
        return fail("refresh exchange failed: " + rejected->text);
    const auto& tokens = std::get<TokenResponse>(*answer);
    log_line(std::string("[LAUNCHER-IPC] exchange OK — got new refresh_token: ") +
             (tokens.refresh_token ? "true" : "false"));
    // Stored before the ticket is minted and answered, so a client that reconnects at once
    // never meets the superseded token.
    if (tokens.refresh_token)
        (void)save_refresh_token(*tokens.refresh_token, store); // logged there
    log_line("[LAUNCHER-IPC] minting fresh game ticket");
    return request_game_ticket(endpoints, tokens.access_token);
}

} // namespace

TicketServer::TicketServer() = default;
TicketServer::TicketServer(TicketServer&&) noexcept = default;
TicketServer& TicketServer::operator=(TicketServer&&) noexcept = default;
TicketServer::~TicketServer() = default;

Result<TicketServer> bind_ticket_server() {
    TicketServer out;
    out.server = make_loopback_server(ticket_server_limits());
    int port = bind_loopback(*out.server);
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

    // A body declared longer than this is refused (413); the guard stops reading it.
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
