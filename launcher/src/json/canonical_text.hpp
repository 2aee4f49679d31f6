#pragma once
// The canonical JSON form that manifest signatures cover, written while the document is read.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace vxr::json {

// Canonical bytes: no whitespace, members sorted by the UTF-8 bytes of their names at every
// level (a repeated name counts once, with its last value), strings with the fixed escape
// set, integers that fit u64/i64 in plain decimal and every other number in the shortest
// round-trip double form.
//
// They are written while the document is read, without a tree: what a large manifest's
// signature covers. Every top-level member named `taken_out` (when the document is an
// object) is left out of the bytes, and the value of its last occurrence kept apart.
struct CanonicalText {
    std::string bytes;
    // The bytes did not fit in memory; the document itself was read to its end.
    bool out_of_memory = false;
    std::optional<JsonValue::Kind> taken;
    std::string taken_text; // the decoded string, when the value taken out is one
};
// Errors are the reader's texts, as read_json gives them.
Result<CanonicalText> canonical_text(std::string_view text, std::string_view taken_out);

} // namespace vxr::json
