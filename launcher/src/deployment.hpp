#pragma once
// The settings this program was built with (build_config.hpp), turned into the values the
// libraries receive. Only programs compile this unit, each with the settings header of its
// own build; no library reads the settings.

#include <string>

#include "account/endpoints.hpp"
#include "app/deployment.hpp"
#include "update/update_config.hpp"

namespace vxr::deployment {

update::UpdateConfig compiled_update_config();
account::Endpoints compiled_endpoints();
// Unscrambled only when the client is started.
std::string compiled_server_value(app::ServerChoice choice);
// All of the above, as the launcher's start hands them to its state.
app::Deployment compiled_deployment();

} // namespace vxr::deployment
