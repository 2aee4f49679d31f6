#pragma once
// How strings and numbers are spelled in the canonical form; every JSON text writer here
// spells them the same way.

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::json {

// Appends the string between quotation marks with the canonical escapes.
void append_json_string(std::string& out, std::string_view text);

// A number literal in canonical spelling (1E2 -> 100.0, 18446744073709551615 stays).
Result<std::string> canonical_number(std::string_view literal);

// A double in the shortest round-trip digits, laid out as the canonical form requires.
std::string format_double(double value);

} // namespace vxr::json
