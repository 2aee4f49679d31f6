// The browser sign-in's loopback callback: the request target as the browser sent it.

#include "account/pkce.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/url.hpp"
#include "platform/utf8.hpp"

namespace {

using vxr::fuzz::require;
using namespace vxr::account;

void check_value(const std::optional<std::string>& value) {
    if (value)
        require(vxr::platform::sanitize_utf8(*value) == *value,
                "a callback value is well-formed UTF-8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view target = vxr::fuzz::as_text(data, size);
    const CallbackParams params = parse_callback_target(target);
    check_value(params.code);
    check_value(params.state);
    if (target.find('?') == std::string_view::npos)
        require(!params.code && !params.state, "a target without a query carries no values");

    // What was read, sent again the way a browser would, reads back the same.
    std::string again = "/callback?";
    if (params.state)
        again += "state=" + vxr::platform::form_encode(*params.state) + "&";
    if (params.code)
        again += "code=" + vxr::platform::form_encode(*params.code);
    const CallbackParams reread = parse_callback_target(again);
    require(reread.code == params.code && reread.state == params.state,
            "form-encoded values read back unchanged");
    return 0;
}
