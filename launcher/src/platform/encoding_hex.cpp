/*
 * Turns bytes into hexadecimal digit pairs and back, with hex_digit_value as the decoder's check
 * of each digit.
 */
#include "platform/encoding.hpp"

namespace vxr::platform {

std::string hex_encode(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Read as unsigned, so that bytes from 0x80 up do not shift as negative numbers and index
    // outside kDigits.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 15]);
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

Result<std::string> hex_decode(std::string_view hex) {
    // Checked before any digit, so hex[i + 1] below always exists; empty input decodes to an empty
    // string.
    if (hex.size() % 2 != 0)
        return fail("odd number of hexadecimal digits");
    const auto value = hex_digit_value;
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return fail("invalid hexadecimal digit");
        // "4a" gives 4 * 16 + 10 = 74, the letter "J".
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return out;
}

} // namespace vxr::platform
