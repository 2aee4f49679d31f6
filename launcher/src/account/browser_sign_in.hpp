#pragma once
// Sign-in through the system browser: authorization-code flow with PKCE and a one-shot
// loopback listener on 127.0.0.1 (RFC 8252).

#include <chrono>
#include <string_view>

#include "account/channel.hpp"
#include "account/endpoints.hpp"
#include "account/token_store.hpp"

namespace vxr::account {

// The page every browser sees at the end, whatever the outcome.
inline constexpr std::string_view kClosePage =
    "<html><body style='font-family:sans-serif;text-align:center;padding:48px;'>"
    "<h2>You can close this tab.</h2></body></html>";

// How long a player has to finish signing in, and how often the wait looks at the clock.
inline constexpr std::chrono::seconds kBrowserDeadline{120};
inline constexpr std::chrono::seconds kBrowserPoll{2};
// A browser sends its whole request at once; a connection still sending after this is cut.
inline constexpr std::chrono::seconds kCallbackRequestDeadline{5};

// How long to wait for the browser to come back, in polls of `poll`, and how long the listener
// gives each request to arrive.
struct BrowserWait {
    std::chrono::milliseconds deadline = kBrowserDeadline;
    std::chrono::milliseconds poll = kBrowserPoll;
    std::chrono::milliseconds request_deadline = kCallbackRequestDeadline;
};

// Worker body: opens the authorization page with "xdg-open", takes the first request that
// reaches the listener, checks state then code, exchanges the code, saves the refresh token,
// looks up the display name and sends Authenticated; or sends Error with one of
// "Listener bind failed: {e}", "Could not open browser: {e}", "Browser sign-in timed out",
// "OAuth state mismatch (possible CSRF)", "No code returned from Authentik",
// "Token exchange failed: {e}", "Token exchange failed: HTTP {status}",
// "Bad token response: {e}", or the client's or listener's own description.
void browser_sign_in(Sender events, Endpoints endpoints, TokenStoreName store = {},
                     BrowserWait wait = {});

} // namespace vxr::account
