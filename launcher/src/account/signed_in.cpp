/*
 * Saves a new refresh token first, then looks up the name, and sends Authenticated last.
 */
#include "account/signed_in.hpp"

#include "account/display_name.hpp"

namespace vxr::account {

void report_signed_in(const Sender& events, const Endpoints& endpoints, TokenResponse tokens,
                      const TokenStoreName& store) {
    if (tokens.refresh_token)
        (void)save_refresh_token(*tokens.refresh_token, store); // logged there; sign-in goes on
    // A view into tokens.id_token, so tokens must stay intact until the lookup returns; its
    // strings are moved out only in the send.
    std::optional<std::string_view> id_token;
    if (tokens.id_token)
        id_token = *tokens.id_token;
    std::string name = fetch_display_name(endpoints, tokens.access_token, id_token);
    events.send(Authenticated{std::move(name), std::move(tokens.access_token),
                              std::move(tokens.refresh_token)});
}

} // namespace vxr::account
