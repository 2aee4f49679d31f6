#include "account/endpoints.hpp"

#include "build_config.hpp"

namespace vxr::account {

Endpoints compiled_endpoints() {
    return Endpoints{
        platform::unscramble(build_config::kBackendBaseUrl),
        platform::unscramble(build_config::kOidcTokenUrl),
        platform::unscramble(build_config::kOidcAuthorizeUrl),
        platform::unscramble(build_config::kEnrollmentUrl),
    };
}

} // namespace vxr::account
