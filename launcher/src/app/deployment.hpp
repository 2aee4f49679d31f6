#pragma once
// The server values compiled into this build, handed to the game client. The update and
// account settings live with their own code (`update::compiled_update_config`,
// `account::compiled_endpoints`).

#include <string>

namespace vxr::app {

enum class ServerChoice { Global, Test };

// Unscrambled only when the client is started.
std::string compiled_server_value(ServerChoice choice);

} // namespace vxr::app
