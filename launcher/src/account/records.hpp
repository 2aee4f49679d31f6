#pragma once
// The JSON records that the identity provider and the game back end answer with, the
// account client profile, and the refresh-token grant.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "account/endpoints.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace vxr::account {

// The token endpoint's answer, and the answer of "/auth/launcher-login".
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> id_token;
};

// The answer of "/auth/game-token".
struct GameTicketResponse {
    std::string ticket;
};

// The answer of "/auth/me/characters"; only the display name is used.
struct CharactersResponse {
    std::optional<std::string> display_name;
};

// Decoders. Members not listed are ignored; a null optional member counts as absent. The
// error is the decoder's description (callers add their prefix).
Result<TokenResponse> decode_token_response(std::string_view body);
Result<GameTicketResponse> decode_game_ticket_response(std::string_view body);
Result<CharactersResponse> decode_characters_response(std::string_view body);

// A client of the account profile (15 s connect, 30 s request); the error is the client
// library's description.
Result<platform::HttpClient> build_account_client();

// Sends an account request. It fails only when no answer arrived (the client's description,
// for the caller's "Network error: "). Once the status line is in, the status counts even if
// the body is lost: a body that breaks off or passes its cap comes back empty, with
// `body_error` saying why, which is an empty body for a refusal and a decoding error for a
// 2xx answer (see decode_body).
Result<platform::HttpResponse> send_account_request(platform::HttpClient& client,
                                                    const platform::HttpRequest& request);

// Decodes a 2xx answer's body with `decode`; a body that could not be read fails as the
// decoder would, with the reason as its description.
template <class Decode>
auto decode_body(const platform::HttpResponse& response, Decode decode)
    -> decltype(decode(std::string_view())) {
    if (response.body_error)
        return fail(*response.body_error);
    return decode(response.body);
}

// The provider's verdict that a refresh token is no good: a 4xx answer, or a 2xx answer
// that is not a token response. It is an answer, not a failure to get one: the caller
// forgets the token for it, and for nothing else. `text` is what is shown or logged.
struct TokenRejected {
    std::string text;
};

using RefreshAnswer = std::variant<TokenResponse, TokenRejected>;

// The refresh-token grant against `oidc_token_url`: the new tokens or the verdict against
// the token; it fails when no verdict came (no client, no answer, a status outside 2xx and
// 4xx). Texts: the client's text, "Network error: {e}", "Refresh failed: HTTP {status}"
// (failure or verdict by the status), "Bad token response: {e}" (a verdict).
Result<RefreshAnswer> refresh_tokens(const Endpoints& endpoints, std::string_view refresh_token);

} // namespace vxr::account
