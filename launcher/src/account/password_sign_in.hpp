#pragma once
// Sign-in with e-mail address and password through the game back end.

#include <string>

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "account/token_store.hpp"

namespace vxr::account {

// Worker body: posts the credentials to "/auth/launcher-login", saves the refresh token,
// looks up the display name and sends Authenticated; or sends Error with
// the client's text, "Network error: {e}", "Invalid credentials, or use Discord button below"
// or "Bad token response: {e}". The credentials are never logged.
void password_sign_in(Sender events, Endpoints endpoints, std::string email, std::string password,
                      TokenStoreName store = {});

} // namespace vxr::account
