#pragma once
// Text that arrives in the character set a server declares, turned into UTF-8.
//
// Labels are read as browsers read them where that differs from the C library: every label
// the web takes for windows-1252 (us-ascii and iso-8859-1 among them) is windows-1252, and
// UTF-16 without a byte order mark is little-endian. Every other label is decoded by glibc's
// iconv; a label it does not know means UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace vxr::platform {

// Labels are plain names of at most this many characters (the longest registered charset
// names are well below it); anything else is not a charset this system knows.
inline constexpr std::size_t kMaxCharsetLabel = 40;

// The charset parameter of a Content-Type value, lower-cased and unquoted
// ("text/plain; Charset=\"UTF-8\"" gives "utf-8"); empty when there is none.
std::string charset_of(std::string_view content_type);

// `bytes` decoded from the charset `label` (as charset_of gives it; empty for UTF-8) into
// UTF-8. Each sequence that does not decode, and a sequence cut off at the end, becomes one
// U+FFFD; the result is always well-formed UTF-8.
std::string decode_to_utf8(std::string_view bytes, std::string_view label);

} // namespace vxr::platform
