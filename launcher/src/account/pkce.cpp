/*
 * Builds the values that a browser sign-in sends out and reads what comes back in the loopback
 * callback. The challenge is hashed from the verifier, and authorization_url joins challenge and
 * state into the address to open. parse_callback_target takes the callback's request target apart
 * and passes the values it wants through form_decode. Nothing is kept between calls, so the caller
 * must hold on to the verifier and the state itself.
 */
#include "account/pkce.hpp"

#include <openssl/sha.h>

#include "platform/encoding.hpp"
#include "platform/http.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace vxr::account {

namespace {

constexpr std::string_view kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~";
constexpr std::string_view kLowerLetters = "abcdefghijklmnopqrstuvwxyz";
// RFC 7636 allows a verifier of 43 to 128 characters.
constexpr std::size_t kVerifierLength = 64;
constexpr std::size_t kStateLength = 24;

} // namespace

std::string make_code_verifier() {
    return platform::random_string(kUnreserved, kVerifierLength);
}

std::string code_challenge_s256(std::string_view verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The digest can contain zero bytes, so the view is given its length instead of relying on a
    // terminator.
    return platform::base64_encode(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest),
        platform::Base64Alphabet::UrlSafe, platform::Base64Padding::None);
}

std::string make_state() {
    return platform::random_string(kLowerLetters, kStateLength);
}

std::string authorization_url(const Endpoints& endpoints, std::string_view redirect_uri,
                              std::string_view challenge, std::string_view state) {
    std::string url = endpoints.oidc_authorize_url;
    url += "?response_type=code&client_id=";
    url += kClientId;
    url += "&redirect_uri=";
    url += platform::form_encode(redirect_uri);
    url += "&scope=";
    url += platform::form_encode(kScope);
    // Challenge and state go in unescaped: base64url characters and lowercase letters need no
    // encoding, but a value from another alphabet would.
    url += "&code_challenge=";
    url += challenge;
    url += "&code_challenge_method=S256&state=";
    url += state;
    return url;
}

std::string form_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && platform::hex_digit_value(text[i + 1]) >= 0 &&
                   platform::hex_digit_value(text[i + 2]) >= 0) {
            bytes.push_back(static_cast<char>(platform::hex_digit_value(text[i + 1]) * 16 +
                                              platform::hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    // Checked only once all bytes are in, because one character can span several escapes: "%C3%A9"
    // becomes two bytes that are valid only together.
    return platform::sanitize_utf8(bytes);
}

CallbackParams parse_callback_target(std::string_view target) {
    CallbackParams out;
    std::size_t mark = target.find('?');
    if (mark == std::string_view::npos)
        return out;
    std::string_view query = target.substr(mark + 1);
    if (std::size_t next = query.find('?'); next != std::string_view::npos)
        query = query.substr(0, next);
    while (true) {
        std::size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        std::size_t eq = piece.find('=');
        std::string_view name = piece.substr(0, eq);
        // A bare "code" without '=' yields an empty string, which is not the same as an absent
        // value.
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (name == "code")
            out.code = form_decode(value);
        else if (name == "state")
            out.state = form_decode(value);
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

} // namespace vxr::account
