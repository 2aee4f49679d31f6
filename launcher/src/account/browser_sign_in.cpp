#include "account/browser_sign_in.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include <httplib.h>

#include "account/loopback_server.hpp"
#include "account/pkce.hpp"
#include "account/records.hpp"
#include "account/signed_in.hpp"
#include "platform/guarded.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"

namespace vxr::account {

namespace {

using Clock = std::chrono::steady_clock;

// The callback and a speculative connection or two that browsers open ahead; every request
// gets the same page, only the first counts. A connection that stays silent gives up its
// place to a newer one, so idle ones cannot keep the callback out.
constexpr std::size_t kListenerConnections = 4;
// Browsers send a few dozen headers at most, but cookies set by any other local service on
// 127.0.0.1 come along too. A body is never read: the page is the answer to the head.
constexpr std::size_t kCallbackMaxHead = std::size_t{32} * 1024;
constexpr std::size_t kCallbackMaxHeadLines = 64;
// Writing the page, however slowly the browser reads it.
constexpr auto kPageDeadline = std::chrono::seconds(5);
// How often start() looks whether the listener runs yet.
constexpr auto kStartPoll = std::chrono::milliseconds(1);

// The first request's target, handed from the listener's thread to the worker.
struct Callback {
    std::optional<std::string> target;
    bool listener_ended = false;
    std::string listener_error; // set when listener_ended
};
using CallbackSlot = platform::Guarded<Callback>;

// The loopback listener and its accepting thread; closed and joined when it goes out of scope.
class Listener {
  public:
    explicit Listener(std::chrono::milliseconds request_deadline)
        : server_(make_loopback_server({.max_connections = kListenerConnections,
                                        .max_head = kCallbackMaxHead,
                                        .max_head_lines = kCallbackMaxHeadLines,
                                        .max_request = kCallbackMaxHead,
                                        .request_deadline = request_deadline,
                                        .answer_deadline = kPageDeadline,
                                        .log_name = "[AUTH] Sign-in listener"})),
          slot_(std::make_shared<CallbackSlot>()) {
        server_->set_pre_routing_handler(
            [slot = slot_](const httplib::Request& req, httplib::Response& res) {
                slot->change([&](Callback& callback) {
                    if (!callback.target)
                        callback.target = req.target;
                });
                res.status = 200;
                res.set_content(std::string(kClosePage), "text/html; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            });
    }

    ~Listener() { close(); }

    // The bound port, or the error text.
    Result<int> bind() {
        errno = 0;
        int port = bind_loopback(*server_);
        if (port < 0) {
            int err = errno;
            return fail(err ? std::string(std::strerror(err))
                            : std::string("could not bind 127.0.0.1"));
        }
        return port;
    }

    void start() {
        thread_ = platform::start_thread([this, slot = slot_] {
            // It returns only when accepting fails: nothing stops it before the wait has ended.
            (void)server_->listen_after_bind();
            int err = errno;
            slot->change([&](Callback& callback) {
                callback.listener_ended = true;
                callback.listener_error = err ? std::strerror(err) : "accept failed";
            });
        });
        // stop() is only heard once the server runs: wait for that, or for its early end.
        while (!server_->is_running()) {
            if (slot_->read([](const Callback& callback) { return callback.listener_ended; }))
                break;
            std::this_thread::sleep_for(kStartPoll);
        }
    }

    // Stops accepting and cuts requests still arriving; a page being written is still finished.
    void stop() { server_->stop(); }

    void close() {
        stop();
        if (thread_.joinable())
            thread_.join();
    }

    // Waits for the first request in polls; the target, or the failure text.
    Result<std::string> wait_for_request(const BrowserWait& wait) {
        const auto deadline = Clock::now() + wait.deadline;
        while (true) {
            auto heard = slot_->when_for(
                wait.poll,
                [](const Callback& callback) { return callback.target || callback.listener_ended; },
                [](const Callback& callback) -> Result<std::string> {
                    if (callback.target)
                        return *callback.target;
                    return fail(callback.listener_error); // the error's own description
                });
            if (heard)
                return std::move(*heard);
            if (Clock::now() >= deadline)
                return fail("Browser sign-in timed out");
        }
    }

  private:
    std::unique_ptr<httplib::Server> server_;
    std::shared_ptr<CallbackSlot> slot_;
    std::thread thread_;
};

// Steps up to and including the token exchange; the tokens or the failure text.
Result<TokenResponse> obtain_tokens(const Endpoints& endpoints, const BrowserWait& wait) {
    Listener listener(wait.request_deadline);
    int port = 0;
    if (auto bound = listener.bind(); !bound)
        return fail("Listener bind failed: " + bound.error());
    else
        port = *bound;
    if (port <= 0)
        return fail("No bind addr");
    const std::string redirect_uri = "http://127.0.0.1:" + std::to_string(port) + "/callback";
    const std::string verifier = make_code_verifier();
    const std::string challenge = code_challenge_s256(verifier);
    const std::string state = make_state();
    const std::string url = authorization_url(endpoints, redirect_uri, challenge, state);

    listener.start();
    if (auto opened = platform::open_url(url); !opened)
        return fail("Could not open browser: " + opened.error());

    std::string target = TRY(listener.wait_for_request(wait));
    // The page goes out on the listener's thread; nothing after the first request is read.
    listener.stop();

    CallbackParams params = parse_callback_target(target);
    if (!params.state || *params.state != state)
        return fail("OAuth state mismatch (possible CSRF)");
    if (!params.code)
        return fail("No code returned from Authentik");

    auto client = TRY(build_account_client());
    auto response = send_account_request(
        client, platform::form_post(endpoints.oidc_token_url, {{"grant_type", "authorization_code"},
                                                               {"client_id", kClientId},
                                                               {"code", *params.code},
                                                               {"redirect_uri", redirect_uri},
                                                               {"code_verifier", verifier}}));
    if (!response)
        return fail("Token exchange failed: " + response.error());
    if (!platform::is_success(response->status))
        return fail("Token exchange failed: HTTP " + platform::status_text(response->status));
    auto tokens = decode_body(*response, decode_token_response);
    if (!tokens)
        return fail("Bad token response: " + tokens.error());
    return std::move(*tokens);
}

} // namespace

// A worker owns copies of its inputs, taken when its thread starts.
// NOLINTBEGIN(performance-unnecessary-value-param)
void browser_sign_in(Sender events, Endpoints endpoints, TokenStoreName store, BrowserWait wait) {
    auto tokens = obtain_tokens(endpoints, wait);
    if (!tokens) {
        events.send(ErrorEvent{tokens.error()});
        return;
    }
    report_signed_in(events, endpoints, std::move(*tokens), store);
}
// NOLINTEND(performance-unnecessary-value-param)

} // namespace vxr::account
