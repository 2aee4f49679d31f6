/*
 * Turns JSON answers into typed records and runs the refresh-token grant. Each decoder has
 * parse_object check the text first, then takes its members out through the typed helpers, and the
 * first error ends the decoding. Exceptions from the JSON parser are caught in parse_object, so
 * malformed input comes back as a Result error. refresh_tokens builds a client, posts the form and
 * sorts the outcome by status before it looks at the body.
 */
#include "account/records.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vxr::account {

namespace {

using nlohmann::json;

// nlohmann's messages start with "[json.exception.parse_error.101] "; the tag says nothing
// to a reader of the log. A parse error also quotes the text it stopped in ("; last read:
// '...'"), which in a token answer is a piece of a token: that part is never passed on.
std::string describe(const json::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos)
            text.remove_prefix(end + 2);
    }
    if (auto quoted = text.find("; last read: "); quoted != std::string_view::npos)
        text = text.substr(0, quoted);
    return std::string(text);
}

const char* type_name(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating-point number";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    default: return "value";
    }
}

Result<json> parse_object(std::string_view body) {
    json value;
    try {
        value = json::parse(body);
    } catch (const json::exception& e) {
        return fail(describe(e));
    }
    // Valid JSON such as [] gets this far. Without the check, find on a non-object would return
    // end(), so a required member would be reported as missing and a record with only optional
    // members would pass as empty.
    if (!value.is_object())
        return fail(fmt::format("invalid type: {}, expected a JSON object", type_name(value)));
    return value;
}

// A null member is refused as a wrong type, unlike in optional_string; an empty string is
// accepted.
Result<std::string> required_string(const json& object, const char* member) {
    auto it = object.find(member);
    if (it == object.end())
        return fail(fmt::format("missing field `{}`", member));
    if (!it->is_string())
        return fail(
            fmt::format("invalid type for `{}`: {}, expected a string", member, type_name(*it)));
    return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string(const json& object, const char* member) {
    auto it = object.find(member);
    if (it == object.end() || it->is_null())
        return std::optional<std::string>();
    if (!it->is_string())
        return fail(
            fmt::format("invalid type for `{}`: {}, expected a string", member, type_name(*it)));
    return std::optional<std::string>(it->get<std::string>());
}

Result<std::optional<std::uint64_t>> optional_unsigned(const json& object, const char* member) {
    auto it = object.find(member);
    if (it == object.end() || it->is_null())
        return std::optional<std::uint64_t>();
    // The parser stores a whole number without a minus sign as unsigned, so 3600 passes. -1 is
    // refused as "integer", and 3600.0 as "floating-point number", as is a whole number too large
    // for 64 bits.
    if (!it->is_number_unsigned())
        return fail(fmt::format("invalid type for `{}`: {}, expected an unsigned integer", member,
                                type_name(*it)));
    return std::optional<std::uint64_t>(it->get<std::uint64_t>());
}

} // namespace

// A member of the wrong type fails the whole record even if it is optional: "expires_in": "3600"
// is an error although the access token was readable, and refresh_tokens turns that error into a
// TokenRejected.
Result<TokenResponse> decode_token_response(std::string_view body) {
    json object = TRY(parse_object(body));
    TokenResponse out;
    out.access_token = TRY(required_string(object, "access_token"));
    out.refresh_token = TRY(optional_string(object, "refresh_token"));
    out.expires_in = TRY(optional_unsigned(object, "expires_in"));
    out.id_token = TRY(optional_string(object, "id_token"));
    return out;
}

Result<GameTicketResponse> decode_game_ticket_response(std::string_view body) {
    json object = TRY(parse_object(body));
    return GameTicketResponse{TRY(required_string(object, "ticket"))};
}

Result<CharactersResponse> decode_characters_response(std::string_view body) {
    json object = TRY(parse_object(body));
    return CharactersResponse{TRY(optional_string(object, "display_name"))};
}

Result<platform::HttpClient> build_account_client() {
    return platform::HttpClient::build(platform::kAccountProfile);
}

Result<platform::HttpResponse> send_account_request(platform::HttpClient& client,
                                                    const platform::HttpRequest& request) {
    // An empty body alone does not tell a lost one from one that was sent empty; decode_body
    // therefore looks at body_error before it decodes.
    return client.send(request, platform::kMaxWholeBodyBytes, platform::UnreadBody::LeavesItEmpty);
}

Result<RefreshAnswer> refresh_tokens(const Endpoints& endpoints, std::string_view refresh_token) {
    auto client = TRY(build_account_client());
    auto response = send_account_request(
        client, platform::form_post(endpoints.oidc_token_url,
                                    {{"grant_type", "refresh_token"},
                                     {"client_id", kClientId},
                                     {"refresh_token", std::string(refresh_token)}}));
    if (!response)
        return fail("Network error: " + response.error());
    if (!platform::is_success(response->status)) {
        std::string text = "Refresh failed: HTTP " + platform::status_text(response->status);
        // The status alone decides here: 400 returns a TokenRejected as a successful Result, while
        // 503 returns an error, which leaves the token's standing open.
        if (response->status >= 400 && response->status <= 499)
            return TokenRejected{std::move(text)};
        return fail(std::move(text));
    }
    auto tokens = decode_body(*response, decode_token_response);
    if (!tokens)
        return TokenRejected{"Bad token response: " + tokens.error()};
    // The move is needed because *tokens is not a plain local name: without it the token strings
    // would be copied into the variant.
    return std::move(*tokens);
}

} // namespace vxr::account
