#include "account/session_restore.hpp"

#include "account/records.hpp"
#include "account/signed_in.hpp"

namespace vxr::account {

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
void restore_session(Sender events, Endpoints endpoints, std::string refresh_token,
                     TokenStoreName store) {
    auto answer = refresh_tokens(endpoints, refresh_token);
    // A network outage or a provider hiccup at start-up must not sign the player out for
    // good; only a verdict on the token itself does.
    if (!answer)
        return;
    if (std::holds_alternative<TokenRejected>(*answer)) {
        clear_refresh_token(store);
        return;
    }
    report_signed_in(events, endpoints, std::get<TokenResponse>(std::move(*answer)), store);
}
// NOLINTEND(performance-unnecessary-value-param)

} // namespace vxr::account
