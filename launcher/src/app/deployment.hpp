#pragma once
// What the program tells the launcher about its deployment: addresses, the manifest key,
// the server values. Only the program reads the compiled settings (src/deployment.cpp);
// the state receives them here, so tests give their own.

#include <functional>
#include <string>

#include "account/endpoints.hpp"
#include "update/update_config.hpp"

namespace vxr::app {

enum class ServerChoice { Global, Test };

struct Deployment {
    update::UpdateConfig update;
    account::Endpoints endpoints;
    // A call rather than a text: the server values stay scrambled until the client starts.
    std::function<std::string(ServerChoice)> server_value;
};

} // namespace vxr::app
