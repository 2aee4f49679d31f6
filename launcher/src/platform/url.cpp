#include "platform/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <new>

namespace vxr::platform {

namespace {

// curl_easy_escape takes an int length, and reads a length of 0 as "use strlen": feed it
// non-empty pieces that fit.
constexpr std::size_t kMaxEscapePiece = INT_MAX;
// "%XX" for one byte.
constexpr std::size_t kEscapedWidth = 3;

// curl keeps exactly the unreserved characters of RFC 3986 and writes the rest as upper-case
// %XX, which is what a path segment needs.
void append_escaped(std::string& out, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t size = std::min(bytes.size(), kMaxEscapePiece);
        const std::unique_ptr<char, decltype(&curl_free)> escaped(
            curl_easy_escape(nullptr, bytes.data(), static_cast<int>(size)), &curl_free);
        if (!escaped)
            throw std::bad_alloc();
        out += escaped.get();
        bytes.remove_prefix(size);
    }
}

} // namespace

std::string encode_url_path(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (;;) {
        const std::size_t slash = path.find('/');
        append_escaped(out, path.substr(0, slash));
        if (slash == std::string_view::npos)
            return out;
        out.push_back('/');
        path.remove_prefix(slash + 1);
    }
}

std::string form_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * kEscapedWidth);
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

} // namespace vxr::platform
