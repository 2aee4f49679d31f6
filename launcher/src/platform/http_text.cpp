// The text of HTTP messages, apart from sending them: header lookup, status lines, the
// bodies and headers of the requests the launcher makes, and a body read as text.

#include <algorithm>

#include <fmt/format.h>

#include "platform/charset.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace vxr::platform {

// The size check comes first because the three-iterator std::equal reads as many characters from b
// as a holds, so a shorter b would be overrun. Each char passes through unsigned char since
// std::tolower is undefined for negative values, which bytes above 0x7F become where char is
// signed.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Scans in list order, so the earliest of several headers with the same name wins. The value is
// returned as a copy that does not depend on the list, and a header present with an empty value
// gives an empty string, not nullopt.
std::optional<std::string> find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (iequals(n, name))
            return v;
    return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    return find_header(headers, name);
}

// An unlisted code leaves the phrase null, and the fallback text is chosen at the end. The
// transfer code uses this for its error on a refused redirect, where 307 reads "307 Temporary
// Redirect".
std::string status_text(int status) {
    const char* phrase = nullptr;
    switch (status) {
    case 100: phrase = "Continue"; break;
    case 101: phrase = "Switching Protocols"; break;
    case 102: phrase = "Processing"; break;
    case 200: phrase = "OK"; break;
    case 201: phrase = "Created"; break;
    case 202: phrase = "Accepted"; break;
    case 203: phrase = "Non-Authoritative Information"; break;
    case 204: phrase = "No Content"; break;
    case 205: phrase = "Reset Content"; break;
    case 206: phrase = "Partial Content"; break;
    case 207: phrase = "Multi-Status"; break;
    case 208: phrase = "Already Reported"; break;
    case 226: phrase = "IM Used"; break;
    case 300: phrase = "Multiple Choices"; break;
    case 301: phrase = "Moved Permanently"; break;
    case 302: phrase = "Found"; break;
    case 303: phrase = "See Other"; break;
    case 304: phrase = "Not Modified"; break;
    case 305: phrase = "Use Proxy"; break;
    case 307: phrase = "Temporary Redirect"; break;
    case 308: phrase = "Permanent Redirect"; break;
    case 400: phrase = "Bad Request"; break;
    case 401: phrase = "Unauthorized"; break;
    case 402: phrase = "Payment Required"; break;
    case 403: phrase = "Forbidden"; break;
    case 404: phrase = "Not Found"; break;
    case 405: phrase = "Method Not Allowed"; break;
    case 406: phrase = "Not Acceptable"; break;
    case 407: phrase = "Proxy Authentication Required"; break;
    case 408: phrase = "Request Timeout"; break;
    case 409: phrase = "Conflict"; break;
    case 410: phrase = "Gone"; break;
    case 411: phrase = "Length Required"; break;
    case 412: phrase = "Precondition Failed"; break;
    case 413: phrase = "Payload Too Large"; break;
    case 414: phrase = "URI Too Long"; break;
    case 415: phrase = "Unsupported Media Type"; break;
    case 416: phrase = "Range Not Satisfiable"; break;
    case 417: phrase = "Expectation Failed"; break;
    case 418: phrase = "I'm a teapot"; break;
    case 421: phrase = "Misdirected Request"; break;
    case 422: phrase = "Unprocessable Entity"; break;
    case 423: phrase = "Locked"; break;
    case 424: phrase = "Failed Dependency"; break;
    case 426: phrase = "Upgrade Required"; break;
    case 428: phrase = "Precondition Required"; break;
    case 429: phrase = "Too Many Requests"; break;
    case 431: phrase = "Request Header Fields Too Large"; break;
    case 451: phrase = "Unavailable For Legal Reasons"; break;
    case 500: phrase = "Internal Server Error"; break;
    case 501: phrase = "Not Implemented"; break;
    case 502: phrase = "Bad Gateway"; break;
    case 503: phrase = "Service Unavailable"; break;
    case 504: phrase = "Gateway Timeout"; break;
    case 505: phrase = "HTTP Version Not Supported"; break;
    case 506: phrase = "Variant Also Negotiates"; break;
    case 507: phrase = "Insufficient Storage"; break;
    case 508: phrase = "Loop Detected"; break;
    case 510: phrase = "Not Extended"; break;
    case 511: phrase = "Network Authentication Required"; break;
    default: break;
    }
    // The code is padded to three digits, so a status of 0, the default before any response, gives
    // "000 <unknown status code>". The null check has to stay, as fmt rejects a null C string.
    return fmt::format("{:03} {}", status, phrase ? phrase : "<unknown status code>");
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string body;
    for (const auto& [name, value] : pairs) {
        // A non-empty body means an earlier pair was written: each pair adds at least its '=', so
        // the separator is right even after a pair with an empty name and value. Pairs keep their
        // order and duplicates, and an empty list gives an empty body.
        if (!body.empty())
            body.push_back('&');
        body += form_encode(name);
        body.push_back('=');
        body += form_encode(value);
    }
    return body;
}

HttpRequest document_get(std::string url) {
    // The values fill HttpRequest by position: method, url, headers, body, compression. Reordering
    // its fields would break these builders. The empty braces for the body leave the optional
    // unset, so none is sent.
    return {"GET", std::move(url), {}, {}, TransportCompression::Accepted};
}

HttpRequest json_post(std::string url, std::string json_body) {
    // The type is set explicitly because libcurl otherwise labels a POST body as form data. The
    // JSON text is sent as given, and compression stays Off.
    return {"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(json_body)};
}

// The body is a literal empty JSON object, two bytes long, so it matches the declared type.
HttpRequest bearer_post(std::string url, std::string_view access_token) {
    return {"POST",
            std::move(url),
            {{"Authorization", "Bearer " + std::string(access_token)},
             {"Content-Type", "application/json"}},
            std::string("{}")};
}

HttpRequest bearer_get(std::string url, std::string_view access_token) {
    return {"GET", std::move(url), {{"Authorization", "Bearer " + std::string(access_token)}}, {}};
}

HttpRequest form_post(std::string url,
                      const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The Content-Type must match the encoding that form_body produces. With no pairs the body is
    // set but empty, and goes out with length zero.
    return {"POST",
            std::move(url),
            {{"Content-Type", "application/x-www-form-urlencoded"}},
            form_body(pairs)};
}

// When body_error is set the body is empty too, so a caller that needs to tell a lost body from an
// empty one must check that field first.
std::string body_text(const HttpResponse& response) {
    const auto type = response.header("Content-Type");
    return decode_to_utf8(response.body, type ? charset_of(*type) : std::string());
}

} // namespace vxr::platform
