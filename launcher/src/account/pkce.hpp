#pragma once
// The pieces of the browser sign-in that need no network: PKCE values (RFC 7636, S256), the
// anti-forgery state, the authorization address and the reading of the loopback callback.

#include <optional>
#include <string>
#include <string_view>

#include "account/endpoints.hpp"

namespace vxr::account {

// 64 characters drawn uniformly from A-Z a-z 0-9 "-._~".
std::string make_code_verifier();
// Base64url without padding of SHA-256 of the verifier: 43 characters.
std::string code_challenge_s256(std::string_view verifier);
// 24 characters drawn uniformly from a-z.
std::string make_state();

// oidc_authorize_url + "?response_type=code&client_id=...&redirect_uri=...&scope=...
// &code_challenge=...&code_challenge_method=S256&state=...".
std::string authorization_url(const Endpoints& endpoints, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state);

struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
};

// Reads "code" and "state" from a request target as sent: the query runs from the first '?'
// to the next '?' (or the end); pieces split at '&' and at their first '='; values
// form-decoded, names compared as sent; the last of a repeated name wins.
CallbackParams parse_callback_target(std::string_view target);

// application/x-www-form-urlencoded decoding: '+' is a space, "%XX" a byte; a '%' without
// two hex digits stays as it is; invalid UTF-8 is replaced.
std::string form_decode(std::string_view text);

} // namespace vxr::account
