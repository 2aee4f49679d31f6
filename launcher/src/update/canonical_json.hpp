#pragma once
// The canonical JSON form that manifest signatures cover, and the JSON text writers that
// share its string and number spelling.

#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "update/json_value.hpp"

namespace vxr::update {

// Canonical bytes: no whitespace, members sorted by the UTF-8 bytes of their names at every
// level (a repeated name counts once, with its last value), strings with the fixed escape
// set, integers that fit u64/i64 in plain decimal and every other number in the shortest
// round-trip double form.
Result<std::string> canonical_json(const JsonValue& value);

// The canonical bytes of a document written while it is read, without a tree: what a large
// manifest's signature covers. Every top-level member named `taken_out` (when the document is
// an object) is left out of the bytes, and the value of its last occurrence kept apart.
struct CanonicalText {
    std::string bytes;
    // The bytes did not fit in memory; the document itself was read to its end.
    bool out_of_memory = false;
    std::optional<JsonValue::Kind> taken;
    std::string taken_text; // the decoded string, when the value taken out is one
};
// Errors are the reader's texts, as read_json gives them.
Result<CanonicalText> canonical_text(std::string_view text, std::string_view taken_out);

// Indented text: two spaces per level, ": " after names, {} and [] when empty, no final
// newline. Members are written in the order they are held; strings and numbers are spelled
// as in the canonical form.
Result<std::string> pretty_json(const JsonValue& value);

// Appends the string between quotation marks with the canonical escapes.
void append_json_string(std::string& out, std::string_view text);

// A number literal in canonical spelling (1E2 -> 100.0, 18446744073709551615 stays).
Result<std::string> canonical_number(std::string_view literal);

// A double in the shortest round-trip digits, laid out as the canonical form requires.
std::string format_double(double value);

} // namespace vxr::update
