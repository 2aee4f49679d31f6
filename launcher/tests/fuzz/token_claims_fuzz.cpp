// The readers of what the identity provider and the back end send: the claims of a JSON Web
// Token (for the displayed name) and the JSON records. Arbitrary bytes must never throw or
// crash, and a name taken from claims must be text the window can draw.

#include "account/display_name.hpp"
#include "account/records.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/encoding.hpp"
#include "platform/utf8.hpp"

namespace {

using vxr::fuzz::require;
using namespace vxr::account;
using vxr::platform::Base64Alphabet;
using vxr::platform::Base64Padding;

// A header and a signature the reader does not look at.
constexpr std::string_view kHeader = "eyJhbGciOiJSUzI1NiJ9";
constexpr std::string_view kSignature = "c2lnbmF0dXJl";

std::string token_with_payload(std::string_view payload, Base64Padding padding) {
    std::string token(kHeader);
    token += '.';
    token += vxr::platform::base64_encode(payload, Base64Alphabet::UrlSafe, padding);
    token += '.';
    token += kSignature;
    return token;
}

void check_name(const std::optional<std::string>& name) {
    if (!name)
        return;
    require(!name->empty(), "a name from the claims is never empty");
    require(vxr::platform::sanitize_utf8(*name) == *name,
            "a name from the claims is well-formed UTF-8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vxr::fuzz::as_text(data, size);

    // The input as a whole token, and as the claims inside one (so the JSON is reached).
    check_name(name_from_token_claims(input));
    const auto name = name_from_token_claims(token_with_payload(input, Base64Padding::None));
    check_name(name);
    require(name == name_from_token_claims(token_with_payload(input, Base64Padding::Canonical)),
            "padding the claims does not change the name");

    // The records return errors as values; an exception here would end a worker thread.
    (void)decode_token_response(input);
    (void)decode_game_ticket_response(input);
    (void)decode_characters_response(input);
    return 0;
}
