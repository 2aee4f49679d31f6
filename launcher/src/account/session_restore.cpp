#include "account/session_restore.hpp"

#include "account/display_name.hpp"
#include "account/records.hpp"

namespace vxr::account {

void restore_session(app::Sender events, Endpoints endpoints, std::string refresh_token,
                     TokenStoreName store) {
    auto tokens = refresh_tokens(endpoints, refresh_token);
    if (!tokens) {
        // A network outage or a provider hiccup at start-up must not sign the player out for
        // good; only a verdict on the token itself does.
        if (tokens.error().token_rejected())
            clear_refresh_token(store);
        return;
    }
    if (tokens->refresh_token)
        (void)save_refresh_token(*tokens->refresh_token, store);
    std::optional<std::string_view> id_token;
    if (tokens->id_token)
        id_token = *tokens->id_token;
    std::string name = fetch_display_name(endpoints, tokens->access_token, id_token);
    events.send(app::Authenticated{std::move(name), std::move(tokens->access_token),
                                   std::move(tokens->refresh_token)});
}

} // namespace vxr::account
