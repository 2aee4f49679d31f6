#pragma once
// JSON text for people to read, from a tree.

#include <string>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace vxr::json {

// Indented text: two spaces per level, ": " after names, {} and [] when empty, no final
// newline. Members are written in the order they are held; strings and numbers are spelled
// as in the canonical form.
Result<std::string> pretty_json(const JsonValue& value);

} // namespace vxr::json
