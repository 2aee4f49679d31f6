/*
 * Fills Endpoints from the build settings; the values are positional, so their order must match
 * the order of the struct's fields.
 */
#include "account/endpoints.hpp"

#include "build_config.hpp"

namespace vxr::account {

Endpoints compiled_endpoints() {
    return Endpoints{
        build_config::address(build_config::kBackendBaseUrl),
        build_config::address(build_config::kOidcTokenUrl),
        build_config::address(build_config::kOidcAuthorizeUrl),
        build_config::address(build_config::kEnrollmentUrl),
    };
}

} // namespace vxr::account
