/*
 * Finds a label for a signed-in player by trying one source after another until one yields a
 * non-empty name. Each failure on the way, from a client that cannot be built to malformed JSON,
 * becomes an empty optional, which is what lets fetch_display_name move on. Only the back-end step
 * logs, and the same claims parser serves both tokens.
 */
#include "account/display_name.hpp"

#include <nlohmann/json.hpp>

#include "account/records.hpp"
#include "platform/encoding.hpp"
#include "platform/log.hpp"

namespace vxr::account {

namespace {

using platform::log_line;

std::optional<std::string> name_from_backend(const Endpoints& endpoints,
                                             std::string_view access_token) {
    auto client = build_account_client();
    if (!client)
        return std::nullopt;
    auto response = send_account_request(
        *client,
        platform::bearer_get(endpoints.backend_base_url + "/auth/me/characters", access_token));
    if (!response)
        return std::nullopt;
    // The raw body is kept for decoding, since redaction could change the JSON; the redacted copy
    // goes only to the log.
    std::string body = platform::body_text(*response);
    // A back end may echo the bearer token: what is logged of the body never carries it.
    const std::string logged_body = platform::redact(body, {access_token});
    if (!platform::is_success(response->status)) {
        log_line("[AUTH] /auth/me/characters HTTP " + platform::status_text(response->status) +
                 ": " + logged_body);
        return std::nullopt;
    }
    // The sign-in has already succeeded: a body that could not be read is not worth a line.
    if (response->body_error)
        return std::nullopt;
    auto characters = decode_characters_response(body);
    if (!characters) {
        // The decoder's description may quote the body too.
        log_line(platform::redact("[AUTH] /auth/me/characters bad JSON: " + characters.error() +
                                      " body=" + body,
                                  {access_token}));
        return std::nullopt;
    }
    // An empty name counts as missing, so the token claims still get their turn.
    if (characters->display_name && !characters->display_name->empty())
        return characters->display_name;
    log_line("[AUTH] /auth/me/characters returned no display_name; body=" + logged_body);
    return std::nullopt;
}

} // namespace

std::optional<std::string> name_from_token_claims(std::string_view token) {
    // Exactly two dots are required: in "a.b.c" they sit at 1 and 3, so the payload is the one
    // character from index 2, "b". Both "a.b" and "a.b.c.d" give no name.
    std::size_t first = token.find('.');
    if (first == std::string_view::npos)
        return std::nullopt;
    std::size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::nullopt;
    std::string_view payload = token.substr(first + 1, second - first - 1);

    using platform::Base64Alphabet;
    using platform::Base64Padding;
    // Token segments are normally base64url without padding, as in "e30" for "{}"; the second
    // attempt accepts a padded "e30=".
    auto bytes = platform::base64_decode(payload, Base64Alphabet::UrlSafe, Base64Padding::None);
    if (!bytes)
        bytes = platform::base64_decode(payload, Base64Alphabet::UrlSafe, Base64Padding::Canonical);
    if (!bytes)
        return std::nullopt;

    // One JSON value, trailing whitespace allowed; no exceptions.
    auto claims = nlohmann::json::parse(*bytes, nullptr, false);
    // With exceptions turned off, a parse failure shows up here as a discarded value.
    if (claims.is_discarded() || !claims.is_object())
        return std::nullopt;
    // Order is preference, and a claim that is empty or not a string is skipped: an empty
    // preferred_username with name "Ana" gives "Ana".
    for (const char* key : {"preferred_username", "name", "nickname", "email"}) {
        auto it = claims.find(key);
        if (it != claims.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
            return it->get<std::string>();
    }
    return std::nullopt;
}

std::string fetch_display_name(const Endpoints& endpoints, std::string_view access_token,
                               std::optional<std::string_view> id_token) {
    if (auto name = name_from_backend(endpoints, access_token))
        return std::move(*name);
    if (id_token) {
        if (auto name = name_from_token_claims(*id_token))
            return std::move(*name);
    }
    // An access token need not be a JSON Web Token; an opaque one fails the dot check and leads to
    // the placeholder.
    if (auto name = name_from_token_claims(access_token))
        return std::move(*name);
    return std::string(kPlaceholderName);
}

} // namespace vxr::account
