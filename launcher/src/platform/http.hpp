#pragma once
// A thin blocking HTTP client over libcurl. One `HttpClient` per operation, built from a
// profile; it reuses its connection within that operation and is dropped afterwards.
//
// Time-outs: the profile's request time-out bounds the wait from the start of a request to
// the response head. Reading a body whole is bounded once more by the same length, counted
// from the start of the read; a streamed body is bounded afresh for each piece, so a slow
// but steady transfer never runs out as a whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"
#include "platform/url.hpp"

namespace vxr::platform {

inline constexpr std::string_view kUserAgent = "VXRLauncher/0.2.0";

struct ClientProfile {
    std::chrono::milliseconds connect_timeout;
    std::chrono::milliseconds request_timeout;
    // A transfer slower than this many bytes a second over a whole `stall_window` is given
    // up as a read error (zero: no such check), so a server that trickles cannot hold an
    // update for as long as it likes.
    std::uint32_t stall_bytes_per_second = 0;
    std::chrono::seconds stall_window{0};
};

inline constexpr ClientProfile kAccountProfile{.connect_timeout = std::chrono::seconds(15),
                                               .request_timeout = std::chrono::seconds(30)};
inline constexpr ClientProfile kUpdateProfile{.connect_timeout = std::chrono::seconds(30),
                                              .request_timeout = std::chrono::seconds(600),
                                              .stall_bytes_per_second = 1024,
                                              .stall_window = std::chrono::seconds(30)};

// The transfer library's receive buffer: no piece of a streamed body is larger.
inline constexpr std::size_t kReceiveBufferBytes = std::size_t{64} * 1024;

using Header = std::pair<std::string, std::string>;

// Whole bodies (account answers, news, manifests) are held in memory: the most a server can
// make us hold when the caller sets no smaller cap. A cap counts the body as it is handed
// over, so a compressed body is held to it after decoding.
inline constexpr std::size_t kMaxWholeBodyBytes = std::size_t{64} * 1024 * 1024;

// Whether the server may compress the body for the way ("Accept-Encoding" with every coding
// this libcurl decodes: gzip, deflate, br, zstd); the body handed over is then the decoded
// one. Off for files: they are resumed by byte ranges and hashed as they are stored, so
// their requests and bytes must be exactly the stored file's.
enum class TransportCompression { Off, Accepted };

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    std::optional<std::string> body;
    TransportCompression compression = TransportCompression::Off;
};

struct HttpResponse {
    int status = 0;
    std::vector<Header> headers; // of the final response, names as sent
    std::string body;
    // Why the body could not be read whole after the status line arrived (it broke off, timed
    // out or passed its cap); `body` is then empty. Only `UnreadBody::LeavesItEmpty` sets it.
    std::optional<std::string> body_error;

    // First header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// First header of that name in `headers`, compared without regard to case.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name);
// Whether two header names (or URL schemes) are the same, ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);

// What a streamed request saw. `NoResponse`: nothing usable arrived (connect, TLS, address,
// time-out before the head); `ReadFailed`: the head arrived, the body broke off;
// `Stopped`: a handler asked to stop; `Complete`: the whole body was delivered.
struct StreamOutcome {
    enum class Kind { NoResponse, ReadFailed, Stopped, Complete };
    Kind kind = Kind::NoResponse;
    int status = 0;
    std::string error; // the client's description for NoResponse and ReadFailed
};

struct StreamHandler {
    // Called once with the status, the declared body length (absent when the response
    // declares none, or when it declares the length of a compressed body that is handed over
    // decoded) and the final response's headers. Return false to stop without reading the
    // body.
    std::function<bool(int status, std::optional<std::uint64_t> content_length,
                       const std::vector<Header>& headers)>
        on_head;
    // Called for each piece of the body, in order, as the transfer library hands it over
    // (at most kReceiveBufferBytes). Return false to stop.
    std::function<bool(std::string_view piece)> on_data;
};

// What `HttpClient::send` makes of a body that cannot be read whole once the status line has
// arrived: it broke off, timed out or passed its cap.
enum class UnreadBody {
    // The send fails with the client's description: a document is whole or it is nothing.
    FailsTheSend,
    // The response comes back with its status and headers, an empty body and `body_error`:
    // the status of an answer still counts when its body is lost.
    LeavesItEmpty,
};

class HttpClient {
  public:
    // Builds a client from a profile; the error is the library's description.
    static Result<HttpClient> build(const ClientProfile& profile);

    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;
    ~HttpClient();

    // Sends the request and reads the whole body. Fails when no response arrived; any status
    // counts as a response. A body that could not be read or was larger than `max_body` bytes
    // (the cap on whole bodies, 64 MiB, when not given) is handled as `unread` says.
    Result<HttpResponse> send(const HttpRequest& request, std::size_t max_body = kMaxWholeBodyBytes,
                              UnreadBody unread = UnreadBody::FailsTheSend);

    // Sends the request and hands the body over piece by piece, as it arrives.
    StreamOutcome stream(const HttpRequest& request, StreamHandler& handler);

  private:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl, ClientProfile profile);
    std::unique_ptr<Impl> impl_;
    ClientProfile profile_;
};

// "404 Not Found"; a code without a registered phrase gives "299 <unknown status code>".
std::string status_text(int status);

inline bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Names and values joined as name=value&..., each encoded with `form_encode`.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

// A GET for a document read whole (news, manifests), which the server may send compressed.
HttpRequest document_get(std::string url);

// Request shapes of the account requests.
HttpRequest json_post(std::string url, std::string json_body);
HttpRequest bearer_post(std::string url, std::string_view access_token);
HttpRequest bearer_get(std::string url, std::string_view access_token);
HttpRequest form_post(std::string url,
                      const std::vector<std::pair<std::string, std::string>>& pairs);

// The body as UTF-8 text, decoded from the charset that the response's Content-Type declares
// (UTF-8 when it declares none, or one this system does not know); what does not decode is
// replaced with U+FFFD. See platform/charset.hpp.
std::string body_text(const HttpResponse& response);

} // namespace vxr::platform
