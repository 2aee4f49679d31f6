#pragma once
// Messages that workers send to the UI thread.

#include <optional>
#include <string>
#include <variant>

namespace vxr::account {

struct Authenticated {
    std::string display_name;
    std::string access_token;
    std::optional<std::string> refresh_token;
};

struct ErrorEvent {
    std::string message;
};

struct GameTicket {
    std::string ticket;
};

using WorkerEvent = std::variant<Authenticated, ErrorEvent, GameTicket>;

} // namespace vxr::account
