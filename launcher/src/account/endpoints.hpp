#pragma once
// Where the account requests go. The launcher fills this from its compiled-in settings;
// tests fill it with their own loopback servers.

#include <string>

namespace vxr::account {

struct Endpoints {
    std::string backend_base_url;   // no trailing slash; paths are appended
    std::string oidc_token_url;     // used as is
    std::string oidc_authorize_url; // a query string is appended
    std::string enrollment_url;     // opened by the "HERE" link
};

inline constexpr const char* kClientId = "vxr-launcher";
inline constexpr const char* kScope = "openid profile email offline_access";

} // namespace vxr::account
