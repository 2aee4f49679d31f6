#pragma once
// The loopback endpoint through which the running game client obtains fresh game tickets:
// POST /refresh with "Authorization: Bearer {secret}".

#include <cstdint>
#include <memory>
#include <string>

#include "account/endpoints.hpp"
#include "account/token_store.hpp"
#include "platform/result.hpp"

namespace httplib {
class Server;
}

namespace vxr::account {

// A listener bound to 127.0.0.1 on a port the system chose, not yet serving.
struct TicketServer {
    std::unique_ptr<httplib::Server> server;
    std::uint16_t port = 0;

    TicketServer();
    TicketServer(TicketServer&&) noexcept;
    TicketServer& operator=(TicketServer&&) noexcept;
    ~TicketServer();
};

// Binds 127.0.0.1:0. On failure the caller logs its own line and goes on without the server.
Result<TicketServer> bind_ticket_server();

// Serves until the listener fails (normally for the life of the process). A few connections are
// read at once, under the limits of loopback_server.hpp, each request checked for the secret
// before anything else (its body included); refreshes are handled strictly one at a time.
void run_ticket_server(TicketServer server, std::string secret, Endpoints endpoints,
                       TokenStoreName store = {});

} // namespace vxr::account
