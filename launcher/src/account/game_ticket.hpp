#pragma once
// The short-lived game ticket that the game client receives instead of the player's tokens.

#include <string>
#include <string_view>

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "platform/result.hpp"

namespace vxr::account {

// How many characters of an error page reach the screen; the log gets the whole body.
inline constexpr std::size_t kTicketErrorChars = 180;

// POST "/auth/game-token" with the access token. Errors: the client's text,
// "Network error: {e}", "HTTP {status}: {detail}", "HTTP {status}: {first 180 characters}",
// "HTTP {status}", "Bad ticket response: {e}".
Result<std::string> request_game_ticket(const Endpoints& endpoints, std::string_view access_token);

// Worker body for PLAY: sends GameTicket, or Error "Game ticket failed: {error}".
void game_ticket_worker(Sender events, Endpoints endpoints, std::string access_token);

} // namespace vxr::account
