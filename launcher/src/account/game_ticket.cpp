/*
 * Trades the access token for a game ticket with one POST and turns each failure into a text that
 * can be shown. request_game_ticket does the work and returns a Result; the worker wraps it and
 * sends one event, either the ticket or the error.
 */
#include "account/game_ticket.hpp"

#include <nlohmann/json.hpp>

#include "account/records.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"

namespace vxr::account {

Result<std::string> request_game_ticket(const Endpoints& endpoints, std::string_view access_token) {
    // TRY hands a client error straight back, without the "Network error" prefix used for a failed
    // request.
    auto client = TRY(build_account_client());
    auto response = send_account_request(
        client,
        platform::bearer_post(endpoints.backend_base_url + "/auth/game-token", access_token));
    if (!response)
        return fail("Network error: " + response.error());
    if (!platform::is_success(response->status)) {
        std::string status = platform::status_text(response->status);
        // A back end may echo the bearer token in its error; it is logged and shown.
        std::string body = platform::redact(platform::body_text(*response), {access_token});
        platform::log_line("[AUTH] /auth/game-token HTTP " + status + ": " + body);
        // Parsing the redacted text means the detail shown to the player is redacted too.
        auto parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object()) {
            auto detail = parsed.find("detail");
            if (detail != parsed.end() && detail->is_string())
                return fail("HTTP " + status + ": " + detail->get<std::string>());
        }
        // Reached when the body is not a JSON object with a string detail: an HTML page, or a
        // detail that is a list, is shown as raw text cut to the limit.
        if (!body.empty())
            return fail("HTTP " + status + ": " +
                        std::string(platform::first_characters(body, kTicketErrorChars)));
        return fail("HTTP " + status);
    }
    auto ticket = decode_body(*response, decode_game_ticket_response);
    if (!ticket)
        return fail("Bad ticket response: " + ticket.error());
    return std::move(ticket->ticket);
}

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
void game_ticket_worker(Sender events, Endpoints endpoints, std::string access_token) {
    auto ticket = request_game_ticket(endpoints, access_token);
    if (ticket)
        events.send(GameTicket{std::move(*ticket)});
    else
        events.send(ErrorEvent{"Game ticket failed: " + ticket.error()});
}
// NOLINTEND(performance-unnecessary-value-param)

} // namespace vxr::account
