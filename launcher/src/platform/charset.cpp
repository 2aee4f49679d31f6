#include "platform/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/utf8.hpp"

namespace vxr::platform {

namespace {

// The labels of the Encoding Standard (the browsers' reading) for the charsets read without
// iconv, and for UTF-16, whose byte order iconv would guess differently.
constexpr std::string_view kUtf8Labels[] = {
    "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8", "x-unicode20utf8"};
constexpr std::string_view kWindows1252Labels[] = {
    "ansi_x3.4-1968", "ascii",           "cp1252",     "cp819",     "csisolatin1",
    "ibm819",         "iso-8859-1",      "iso-ir-100", "iso8859-1", "iso88591",
    "iso_8859-1",     "iso_8859-1:1987", "l1",         "latin1",    "us-ascii",
    "windows-1252",   "x-cp1252"};
constexpr std::string_view kUtf16LeLabels[] = {
    "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16", "utf-16le"};
constexpr std::string_view kUtf16BeLabels[] = {"unicodefffe", "utf-16be"};

// iconv writes its output into a buffer of this size at a time.
constexpr std::size_t kOutputPiece = std::size_t{16} * 1024;

bool is_one_of(std::string_view label, std::span<const std::string_view> labels) {
    return std::find(labels.begin(), labels.end(), label) != labels.end();
}

// A name as charsets are named: no spaces, no "//" that would ask iconv for transliteration or
// for dropping what does not convert.
bool is_plain_name(std::string_view label) {
    return !label.empty() && label.size() <= kMaxCharsetLabel &&
           std::all_of(label.begin(), label.end(), [](char c) {
               return std::islower(static_cast<unsigned char>(c)) ||
                      std::isdigit(static_cast<unsigned char>(c)) ||
                      std::string_view("-_.:+").find(c) != std::string_view::npos;
           });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

std::string decode_windows_1252(std::string_view bytes) {
    // 0x80-0x9F are printable here, unlike in ISO-8859-1; five of them are unassigned.
    static constexpr char32_t kHigh[32] = {
        U'\u20ac', U'\ufffd', U'\u201a', U'\u0192', U'\u201e', U'\u2026', U'\u2020', U'\u2021',
        U'\u02c6', U'\u2030', U'\u0160', U'\u2039', U'\u0152', U'\ufffd', U'\u017d', U'\ufffd',
        U'\ufffd', U'\u2018', U'\u2019', U'\u201c', U'\u201d', U'\u2022', U'\u2013', U'\u2014',
        U'\u02dc', U'\u2122', U'\u0161', U'\u203a', U'\u0153', U'\ufffd', U'\u017e', U'\u0178'};
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes)
        append_utf8(out, c >= 0x80 && c < 0xA0 ? kHigh[c - 0x80] : char32_t{c});
    return out;
}

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle open_iconv(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    // iconv_open's failure value is the pointer (iconv_t)-1.
    if (reinterpret_cast<std::intptr_t>(cd) == -1) // NOLINT(*-reinterpret-cast)
        return nullptr;
    return IconvHandle(cd);
}

// One call of iconv over all of `in` (empty: the call that ends a stateful output), appending
// what it wrote to `out`. The result is iconv's, with its errno in `error`.
std::size_t convert(iconv_t cd, char** in, std::size_t* in_left, std::string& out, int& error) {
    std::array<char, kOutputPiece> piece; // NOLINT(*-member-init): iconv writes before we read
    char* at = piece.data();
    std::size_t room = piece.size();
    errno = 0;
    const std::size_t result = iconv(cd, in, in_left, &at, &room);
    error = errno;
    out.append(piece.data(), piece.size() - room);
    return result;
}

// The width in bytes of the charset's smallest unit (1, 2 for UCS-2, 4 for UTF-32): what a
// second "A" adds to its encoding, after any byte order mark the first one brought. A sequence
// that does not decode is stepped over by this much, so that the rest stays in step.
std::size_t unit_width(const std::string& name) {
    IconvHandle cd = open_iconv(name.c_str(), "UTF-8");
    if (!cd)
        return 1;
    std::size_t width = 1;
    for (int round = 0; round < 2; ++round) {
        char letter = 'A';
        char* in = &letter;
        std::size_t in_left = 1;
        std::string encoded;
        int error = 0;
        if (convert(static_cast<iconv_t>(cd.get()), &in, &in_left, encoded, error) ==
            static_cast<std::size_t>(-1))
            return 1;
        width = encoded.size();
    }
    return width >= 1 && width <= 4 ? width : 1;
}

std::string decode_with_iconv(std::string_view bytes, const std::string& name, std::size_t unit) {
    IconvHandle handle = open_iconv("UTF-8", name.c_str());
    if (!handle)
        return sanitize_utf8(bytes);
    auto cd = static_cast<iconv_t>(handle.get());
    std::string out;
    out.reserve(bytes.size());
    // iconv's prototype takes the input as non-const; it never writes to it.
    char* in = const_cast<char*>(bytes.data()); // NOLINT(*-const-cast)
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        int error = 0;
        if (convert(cd, &in, &in_left, out, error) != static_cast<std::size_t>(-1) ||
            error == E2BIG)
            continue;
        append_utf8(out, kReplacementCharacter);
        if (error != EILSEQ)
            break; // EINVAL: a sequence cut off at the end
        const std::size_t skip = std::min(unit, in_left);
        in += skip;
        in_left -= skip;
    }
    int error = 0;
    (void)convert(cd, nullptr, nullptr, out, error); // what a stateful charset still holds
    // Some of glibc's decoders (UCS-4 among them) pass on values beyond U+10FFFF, which its
    // UTF-8 encoder writes as five- or six-byte forms.
    return sanitize_utf8(out);
}

enum class ByteOrder { Little, Big };

// UTF-16 as browsers read it: a byte order mark picks the order and is not text; without one
// the label decides, and plain "utf-16" is little-endian.
std::string decode_utf16(std::string_view bytes, ByteOrder order) {
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        order = ByteOrder::Little;
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        order = ByteOrder::Big;
    }
    return decode_with_iconv(bytes, order == ByteOrder::Big ? "UTF-16BE" : "UTF-16LE", 2);
}

} // namespace

std::string charset_of(std::string_view content_type) {
    std::string lower;
    lower.reserve(content_type.size());
    for (char c : content_type)
        lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const auto at = lower.find("charset=");
    if (at == std::string::npos)
        return {};
    std::string_view value = std::string_view(lower).substr(at + 8);
    if (auto end = value.find(';'); end != std::string_view::npos)
        value = value.substr(0, end);
    value = trim(value);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

std::string decode_to_utf8(std::string_view bytes, std::string_view label) {
    if (label.empty() || is_one_of(label, kUtf8Labels))
        return sanitize_utf8(bytes);
    if (is_one_of(label, kWindows1252Labels))
        return decode_windows_1252(bytes);
    if (is_one_of(label, kUtf16LeLabels))
        return decode_utf16(bytes, ByteOrder::Little);
    if (is_one_of(label, kUtf16BeLabels))
        return decode_utf16(bytes, ByteOrder::Big);
    if (!is_plain_name(label))
        return sanitize_utf8(bytes);
    const std::string name(label);
    return decode_with_iconv(bytes, name, unit_width(name));
}

} // namespace vxr::platform
