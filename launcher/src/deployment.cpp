/*
 * Turns build-time constants into the settings for updates, accounts and the game server.
 * compiled_deployment builds the first two at once but passes compiled_server_value as a function,
 * so the server value is worked out only when that is called.
 */
#include "deployment.hpp"

#include <algorithm>

#include "build_config.hpp"
#include "platform/encoding.hpp"

namespace vxr::deployment {

update::UpdateConfig compiled_update_config() {
    update::UpdateConfig config;
    config.update_base_url = build_config::address(build_config::kUpdateBaseUrl);
    config.update_fallback_url = build_config::address(build_config::kUpdateFallbackUrl);
    // CMake checked the key's form at configure time.
    auto key = platform::hex_decode(build_config::kManifestPublicKeyHex);
    // The size check keeps the copy within public_key; on a mismatch the field stays as
    // UpdateConfig set it up.
    if (key && key->size() == config.public_key.size())
        std::copy(key->begin(), key->end(), config.public_key.begin());
    config.unsigned_manifests = build_config::kAllowUnsignedManifest
                                    ? update::UnsignedManifests::AcceptWithWarning
                                    : update::UnsignedManifests::Refuse;
    return config;
}

account::Endpoints compiled_endpoints() {
    // Values are matched by position, so their order must follow the one Endpoints expects.
    return account::Endpoints{
        build_config::address(build_config::kBackendBaseUrl),
        build_config::address(build_config::kOidcTokenUrl),
        build_config::address(build_config::kOidcAuthorizeUrl),
        build_config::address(build_config::kEnrollmentUrl),
    };
}

std::string compiled_server_value(app::ServerChoice choice) {
    // Any choice other than Global gets the test server's value.
    return choice == app::ServerChoice::Global ? platform::unscramble(build_config::kServerGlobal)
                                               : platform::unscramble(build_config::kServerTest);
}

app::Deployment compiled_deployment() {
    return app::Deployment{compiled_update_config(), compiled_endpoints(), compiled_server_value};
}

} // namespace vxr::deployment
