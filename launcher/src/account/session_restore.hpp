#pragma once
// Resuming the stored session at start-up.

#include <string>

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "account/token_store.hpp"

namespace vxr::account {

// Worker body: trades the stored refresh token for fresh tokens, stores a rotated refresh
// token, looks up the display name and sends Authenticated. A failure sends nothing and
// shows nothing. The stored token is forgotten only when the provider's answer says it is
// no good (a 4xx, or a 2xx that is not a token response); when there was no answer or a 5xx
// it is kept for the next start.
void restore_session(Sender events, Endpoints endpoints, std::string refresh_token,
                     TokenStoreName store = {});

} // namespace vxr::account
