#include "app/deployment.hpp"

#include "build_config.hpp"
#include "platform/encoding.hpp"

namespace vxr::app {

update::UpdateConfig compiled_update_config() {
    update::UpdateConfig config;
    config.update_base_url = platform::unscramble(build_config::kUpdateBaseUrl);
    config.update_fallback_url = platform::unscramble(build_config::kUpdateFallbackUrl);
    // CMake checked the key's form at configure time.
    auto key = platform::hex_decode(build_config::kManifestPublicKeyHex);
    if (key && key->size() == config.public_key.size())
        std::copy(key->begin(), key->end(), config.public_key.begin());
    config.unsigned_manifests = build_config::kAllowUnsignedManifest
                                    ? update::UnsignedManifests::AcceptWithWarning
                                    : update::UnsignedManifests::Refuse;
    return config;
}

account::Endpoints compiled_endpoints() {
    return account::Endpoints{
        platform::unscramble(build_config::kBackendBaseUrl),
        platform::unscramble(build_config::kOidcTokenUrl),
        platform::unscramble(build_config::kOidcAuthorizeUrl),
        platform::unscramble(build_config::kEnrollmentUrl),
    };
}

std::string compiled_server_value(ServerChoice choice) {
    return choice == ServerChoice::Global ? platform::unscramble(build_config::kServerGlobal)
                                          : platform::unscramble(build_config::kServerTest);
}

} // namespace vxr::app
