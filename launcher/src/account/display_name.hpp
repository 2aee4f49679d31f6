#pragma once
// The name shown for a signed-in player: the back end's display name, else a name from the
// token claims, else a fixed placeholder. Never fails.

#include <optional>
#include <string>
#include <string_view>

#include "account/endpoints.hpp"

namespace vxr::account {

inline constexpr std::string_view kPlaceholderName = "Adventurer";

// Asks "/auth/me/characters" with the access token; falls back to the claims of the ID token,
// then of the access token, then to "Adventurer".
std::string fetch_display_name(const Endpoints& endpoints, std::string_view access_token,
                               std::optional<std::string_view> id_token);

// A name from a JSON Web Token's claims (signature not checked: it only feeds a label):
// the first non-empty string among preferred_username, name, nickname and email.
std::optional<std::string> name_from_token_claims(std::string_view token);

} // namespace vxr::account
