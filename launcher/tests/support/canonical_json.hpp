#pragma once
// The canonical form written from a tree: a second, independent writer that the tests and
// the fuzzer hold the streaming one (json::canonical_text) against.

#include <string>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace vxr::test {

// Canonical bytes: no whitespace, members sorted by the UTF-8 bytes of their names at every
// level (a repeated name counts once, with its last value), strings and numbers spelled as
// json_spelling.hpp says.
Result<std::string> canonical_json(const json::JsonValue& value);

} // namespace vxr::test
