#include "account/password_sign_in.hpp"

#include <nlohmann/json.hpp>

#include "account/records.hpp"
#include "account/signed_in.hpp"
#include "platform/log.hpp"

namespace vxr::account {

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
void password_sign_in(Sender events, Endpoints endpoints, std::string email, std::string password,
                      TokenStoreName store) {
    auto client = build_account_client();
    if (!client) {
        events.send(ErrorEvent{client.error()});
        return;
    }
    // Members in this order, no whitespace; text as typed (invalid UTF-8 replaced, since
    // JSON cannot carry it).
    nlohmann::ordered_json credentials;
    credentials["email"] = email;
    credentials["password"] = password;
    std::string body =
        credentials.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    auto response = send_account_request(
        *client,
        platform::json_post(endpoints.backend_base_url + "/auth/launcher-login", std::move(body)));
    if (!response) {
        events.send(ErrorEvent{"Network error: " + response.error()});
        return;
    }
    if (!platform::is_success(response->status)) {
        // A back end may echo the submitted password in its error.
        platform::log_line(platform::redact("[AUTH] /auth/launcher-login HTTP " +
                                                platform::status_text(response->status) + ": " +
                                                platform::body_text(*response),
                                            {password}));
        events.send(ErrorEvent{"Invalid credentials, or use Discord button below"});
        return;
    }
    auto tokens = decode_body(*response, decode_token_response);
    if (!tokens) {
        events.send(ErrorEvent{"Bad token response: " + tokens.error()});
        return;
    }
    report_signed_in(events, endpoints, std::move(*tokens), store);
}
// NOLINTEND(performance-unnecessary-value-param)

} // namespace vxr::account
