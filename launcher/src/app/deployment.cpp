/*
 * Picks one of two build-time server strings by the given choice and unscrambles it on every call.
 */
#include "app/deployment.hpp"

#include "build_config.hpp"

namespace vxr::app {

std::string compiled_server_value(ServerChoice choice) {
    return choice == ServerChoice::Global ? platform::unscramble(build_config::kServerGlobal)
                                          : platform::unscramble(build_config::kServerTest);
}

} // namespace vxr::app
