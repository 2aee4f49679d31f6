#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "platform/url.hpp"

namespace vxr::platform {

namespace {

constexpr long kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

enum class BodyBound { Once, PerPiece };

// Per-transfer state shared with curl's callbacks.
struct Transfer {
    CURL* curl = nullptr;
    StreamHandler* handler = nullptr;
    BodyBound bound = BodyBound::PerPiece;
    std::chrono::milliseconds timeout{};
    Clock::time_point deadline;
    bool head_seen = false; // the final response's header block ended
    bool head_reported = false;
    bool stopped = false;
    bool timed_out = false;
    bool handler_failed = false;
    // A request with a body is never re-sent to another origin (307/308 keep the body).
    bool has_body = false;
    bool decodes = false; // the request accepted a compressed body, which libcurl decodes
    std::optional<long> refused_redirect; // the status of a redirect refused for that
    std::vector<Header> headers;

    bool report_head() {
        if (head_reported)
            return true;
        head_reported = true;
        long code = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        curl_off_t length = -1;
        curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
        // A compressed body's Content-Length counts the compressed bytes, not the decoded
        // ones the handler receives: it says nothing about those, so it is not passed on.
        std::optional<std::uint64_t> declared;
        if (length >= 0 && !(decodes && arrives_encoded()))
            declared = static_cast<std::uint64_t>(length);
        if (handler->on_head && !handler->on_head(static_cast<int>(code), declared, headers)) {
            stopped = true;
            return false;
        }
        return true;
    }

    bool arrives_encoded() const {
        return std::any_of(headers.begin(), headers.end(), [](const Header& h) {
            return iequals(h.first, "Content-Encoding") && !h.second.empty() &&
                   !iequals(h.second, "identity");
        });
    }
};

// Scheme, host and port of `url` (resolved against `base` when given), lower-cased by curl's
// URL parser, with the scheme's default port filled in.
std::optional<std::string> origin_of(const char* base, const std::string& url) {
    CURLU* u = curl_url();
    if (!u)
        return std::nullopt;
    std::optional<std::string> origin;
    if ((base == nullptr || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
        curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = fmt::format("{}://{}:{}", scheme, host, port);
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    return origin;
}

// Whether following this response would send the request's body to another origin: a 307 or
// 308 keeps method and body, and a password, token or secret must not go wherever a server
// points.
bool body_would_leave_origin(const Transfer& t, long code) {
    if (!t.has_body || (code != 307 && code != 308))
        return false;
    const auto location = std::find_if(t.headers.begin(), t.headers.end(), [](const Header& h) {
        return iequals(h.first, "Location");
    });
    char* current = nullptr;
    curl_easy_getinfo(t.curl, CURLINFO_EFFECTIVE_URL, &current);
    if (location == t.headers.end() || current == nullptr)
        return false;
    const auto here = origin_of(nullptr, current);
    const auto there = origin_of(current, location->second);
    return !here || !there || *here != *there;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a redirect or an interim 1xx): forget the last one.
        t->headers.clear();
        t->head_seen = false;
    } else if (trim(line).empty()) {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        bool redirect = code >= 300 && code < 400 &&
                        std::any_of(t->headers.begin(), t->headers.end(),
                                    [](const Header& h) { return iequals(h.first, "Location"); });
        if (redirect && body_would_leave_origin(*t, code)) {
            t->refused_redirect = code;
            return 0;
        }
        if (code >= 200 && !redirect) {
            t->head_seen = true;
            // The body's own bound starts now, in both modes.
            t->deadline = Clock::now() + t->timeout;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
    }
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    if (!t->report_head())
        return 0;
    if (t->bound == BodyBound::PerPiece)
        t->deadline = Clock::now() + t->timeout;
    if (t->handler->on_data && !t->handler->on_data(std::string_view(data, n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (Clock::now() > t->deadline) {
        t->timed_out = true;
        return 1;
    }
    return 0;
}

} // namespace

struct HttpClient::Impl {
    CURL* curl = nullptr;
    ~Impl() {
        if (curl)
            curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl, ClientProfile profile)
    : impl_(std::move(impl)), profile_(profile) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::build(const ClientProfile& profile) {
    global_init();
    auto impl = std::make_unique<Impl>();
    impl->curl = curl_easy_init();
    if (!impl->curl)
        return fail("failed to initialise the HTTP client");
    return HttpClient(std::move(impl), profile);
}

namespace {

// The options every transfer shares: security, time-outs, and the callbacks into `t`.
void set_transfer_options(CURL* curl, const ClientProfile& profile, char* errbuf, Transfer& t) {
    const std::string user_agent(kUserAgent); // curl keeps its own copy
    curl_easy_setopt(curl, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(profile.connect_timeout.count()));
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(kReceiveBufferBytes));
    if (profile.stall_bytes_per_second > 0 && profile.stall_window.count() > 0) {
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT,
                         static_cast<long>(profile.stall_bytes_per_second));
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(profile.stall_window.count()));
    }
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
}

// Address, method, headers and body. The header list is the caller's to free after the
// transfer.
curl_slist* set_request(CURL* curl, const HttpRequest& request) {
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    // What went over TLS never continues in the clear.
    if (request.url.size() >= 6 && iequals(std::string_view(request.url).substr(0, 6), "https:"))
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line = name;
        line += ": ";
        line += value;
        headers = curl_slist_append(headers, line.c_str());
    }
    // curl would otherwise add "Expect: 100-continue" to larger bodies.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The empty list asks for every coding this libcurl was built to decode.
    if (request.compression == TransportCompression::Accepted)
        curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
    } else {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    }
    return headers;
}

// What became of a finished transfer.
StreamOutcome outcome_of(CURLcode code, Transfer& t, const char* errbuf,
                         const ClientProfile& profile, long status) {
    StreamOutcome out;
    out.status = static_cast<int>(status);
    if (code == CURLE_OK) {
        // A response without a body never reached the body callback.
        out.kind = t.report_head() ? StreamOutcome::Kind::Complete : StreamOutcome::Kind::Stopped;
        return out;
    }
    if (t.stopped) {
        out.kind = StreamOutcome::Kind::Stopped;
        return out;
    }
    if (t.refused_redirect) {
        out.error = fmt::format("redirect to another origin refused ({})",
                                status_text(static_cast<int>(*t.refused_redirect)));
    } else if (t.timed_out) {
        out.error = fmt::format("operation timed out: no {} within {} ms",
                                t.head_seen ? "data" : "response", profile.request_timeout.count());
    } else {
        out.error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code));
        if (!out.error.empty() && out.error.back() == '\n')
            out.error.pop_back();
    }
    // The head arrived but the body broke off before its first byte: the handler still
    // hears the status first.
    if (t.head_seen && !t.head_reported && !t.report_head()) {
        out.kind = StreamOutcome::Kind::Stopped;
        return out;
    }
    out.kind = t.head_seen ? StreamOutcome::Kind::ReadFailed : StreamOutcome::Kind::NoResponse;
    return out;
}

StreamOutcome stream_impl(CURL* curl, const ClientProfile& profile, const HttpRequest& request,
                          StreamHandler& handler, BodyBound bound) {
    curl_easy_reset(curl);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Transfer t;
    t.curl = curl;
    t.handler = &handler;
    t.bound = bound;
    t.timeout = profile.request_timeout;
    t.deadline = Clock::now() + profile.request_timeout;

    t.has_body = request.body.has_value() || request.method == "POST";
    t.decodes = request.compression == TransportCompression::Accepted;
    set_transfer_options(curl, profile, errbuf, t);
    curl_slist* headers = set_request(curl, request);
    const CURLcode code = curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return outcome_of(code, t, errbuf, profile, status);
}

} // namespace

StreamOutcome HttpClient::stream(const HttpRequest& request, StreamHandler& handler) {
    return stream_impl(impl_->curl, profile_, request, handler, BodyBound::PerPiece);
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::size_t max_body,
                                      UnreadBody unread) {
    HttpResponse response;
    bool too_large = false;
    StreamHandler handler;
    handler.on_head = [&](int status, std::optional<std::uint64_t> declared,
                          const std::vector<Header>&) {
        response.status = status;
        // A body declared larger than the cap is refused before any of it is read. A
        // compressed body declares no length here: the cap counts its decoded bytes below,
        // as libcurl hands them over, so one that inflates past the cap stops there.
        if (declared && *declared > max_body) {
            too_large = true;
            return false;
        }
        return true;
    };
    handler.on_data = [&](std::string_view piece) {
        if (response.body.size() + piece.size() > max_body) {
            too_large = true;
            return false;
        }
        response.body.append(piece);
        return true;
    };
    StreamOutcome outcome = stream_impl(impl_->curl, profile_, request, handler, BodyBound::Once);
    // Only NoResponse means that no status line arrived; otherwise just the body is missing.
    std::optional<std::string> body_error;
    if (too_large) {
        body_error = fmt::format("response body larger than {} bytes", max_body);
    } else {
        switch (outcome.kind) {
        case StreamOutcome::Kind::Complete: break;
        case StreamOutcome::Kind::Stopped: body_error = "transfer stopped"; break;
        case StreamOutcome::Kind::NoResponse: return fail(outcome.error);
        case StreamOutcome::Kind::ReadFailed: body_error = outcome.error; break;
        }
    }
    if (body_error && unread == UnreadBody::FailsTheSend)
        return fail(*body_error);
    if (body_error) {
        // What did arrive is not the body: a reader must never take a part for the whole.
        response.body = std::string();
        response.body_error = std::move(body_error);
    }
    response.status = outcome.status;
    struct curl_header* h = nullptr;
    struct curl_header* prev = nullptr;
    while ((h = curl_easy_nextheader(impl_->curl, CURLH_HEADER, -1, prev))) {
        response.headers.emplace_back(h->name, h->value);
        prev = h;
    }
    return response;
}

} // namespace vxr::platform
