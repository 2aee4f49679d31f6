#pragma once
// The deployment settings compiled into this build. Only the entry points (the launcher's
// application state and the command-line tools) read them; everything below receives
// `UpdateConfig` and `Endpoints` values.

#include <string>

#include "account/endpoints.hpp"
#include "update/update_config.hpp"

namespace vxr::app {

enum class ServerChoice { Global, Test };

update::UpdateConfig compiled_update_config();
account::Endpoints compiled_endpoints();
// Unscrambled only when the client is started.
std::string compiled_server_value(ServerChoice choice);

} // namespace vxr::app
