#pragma once
// Hexadecimal and Base64 (RFC 4648), hand-written because their error texts are part of
// what the launcher reports.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace vxr::platform {

// Lowercase, two digits per byte, high digit first.
std::string hex_encode(std::string_view bytes);
// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int hex_digit_value(char c);
// Accepts upper and lower case; fails on odd length or a non-hex character.
Result<std::string> hex_decode(std::string_view hex);

enum class Base64Alphabet { Standard, UrlSafe };
enum class Base64Padding {
    Canonical, // "=" padding required, and exactly as many as canonical
    None,      // no "=" allowed
};

// Errors, exactly: "Invalid symbol {byte}, offset {index}.", "Invalid input length: {length}",
// "Invalid last symbol {byte}, offset {index}." and "Invalid padding" (byte as a decimal
// number, index counted from 0). Trailing bits of the last symbol must be zero.
Result<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                  Base64Padding padding);
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);

} // namespace vxr::platform
