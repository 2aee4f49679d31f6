/*
 * Turns strings and number literals into the one spelling that the JSON writers share. A literal
 * goes through json_number, which decides between integer and double; integers are printed plainly
 * and doubles go to format_double, which takes shortest round-trip digits and chooses a plain or
 * exponent layout. All functions are stateless, and append_json_string adds to the caller's
 * buffer.
 */
#include "json/json_spelling.hpp"

#include <charconv>
#include <cmath>

#include "json/json_value.hpp"

namespace vxr::json {

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// The value must be finite, since the parsing below needs an exponent part; json_number refuses
// infinities before canonical_number gets here.
std::string format_double(double value) {
    std::string out;
    // signbit rather than a comparison with 0, so that negative zero keeps its sign and comes out
    // as -0.0.
    if (std::signbit(value))
        out.push_back('-');
    value = std::fabs(value);
    if (value == 0) {
        out += "0.0";
        return out;
    }
    // Shortest round-trip digits in scientific layout, e.g. "1.234e+33" or "5e-07".
    char buffer[64];
    auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    const auto e_at = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_at))
        if (c != '.')
            digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = sci.substr(e_at + 1);
    // from_chars does not accept a leading plus sign, so it is dropped first.
    if (exp_text.starts_with('+'))
        exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    // value = digits x 10^e with n = L + e digits before the decimal point.
    const int length = static_cast<int>(digits.size());
    const int n = exponent + 1;
    const int e = n - length;
    // 100 has digits 1 and exponent 2, so n = 3 and e = 2: two zeros are appended, giving 100.0.
    // 1e16 has n = 17 and falls through to 1e16.
    if (e >= 0 && n <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(e), '0');
        out += ".0";
    } else if (0 < n && n <= 16) {
        out += digits.substr(0, static_cast<std::size_t>(n));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(n));
    } else if (-5 < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out.push_back('e');
        out += std::to_string(n - 1);
    } else {
        out.push_back(digits[0]);
        out.push_back('.');
        out += digits.substr(1);
        out.push_back('e');
        out += std::to_string(n - 1);
    }
    return out;
}

Result<std::string> canonical_number(std::string_view literal) {
    const JsonNumber number = TRY(json_number(literal));
    switch (number.kind) {
    case JsonNumber::Kind::Unsigned: return std::to_string(number.u);
    case JsonNumber::Kind::Signed: return std::to_string(number.i);
    case JsonNumber::Kind::Double: break;
    }
    return format_double(number.d);
}

} // namespace vxr::json
