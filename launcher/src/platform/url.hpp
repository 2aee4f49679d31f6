#pragma once
// Percent-encoding for the two places text enters a URL: a path built from a manifest key,
// and application/x-www-form-urlencoded names and values.

#include <string>
#include <string_view>

namespace vxr::platform {

// Every byte of a URL path that cannot stand there as it is (everything but ASCII letters,
// digits, "-", ".", "_", "~" and the "/" separators) as %XX in upper case.
std::string encode_url_path(std::string_view path);

// application/x-www-form-urlencoded: letters, digits and *-._ kept, space as '+', every
// other byte as %XX in upper case.
std::string form_encode(std::string_view text);

} // namespace vxr::platform
