#pragma once
// JSON values as a tree, for the documents that are small or built in code (tests, the
// publisher's tool). The tree keeps numbers as written (the canonical form depends on how a
// number was spelled), records where every value and member name sits (the manifest's error
// texts carry line and column), and can keep repeated member names or resolve them to the
// last value (the canonical form). It is read with the pull reader of json_reader.hpp, which
// large documents use directly.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace vxr::json {

// Deeper nesting than this is refused, so hostile documents cannot exhaust the stack.
inline constexpr std::size_t kMaxJsonDepth = 128;
// More values than this are refused, so that a document of junk cannot cost many times its
// size in memory before its signature is checked: a document may hold kMaxJsonValues, or one
// value per kMinJsonBytesPerValue bytes when that is more. A manifest entry (an object, a
// hash, a size, sometimes a platform) spends over 50 bytes a value, so the largest manifest
// the launcher downloads (64 MiB, some 300,000 entries and 1.2 million values) fits under the
// fixed cap, and a publisher's tool reading a million-entry file still reads it, at a cost
// that stays in proportion to the file.
inline constexpr std::size_t kMaxJsonValues = 2'000'000;
inline constexpr std::size_t kMinJsonBytesPerValue = 32;

// The cap for one document of that many bytes.
constexpr std::size_t max_json_values(std::size_t document_size) {
    return document_size / kMinJsonBytesPerValue > kMaxJsonValues
               ? document_size / kMinJsonBytesPerValue
               : kMaxJsonValues;
}

struct JsonPosition {
    std::uint32_t line = 1;   // from 1
    std::uint32_t column = 0; // from 1; 0 only before the first character of a line
    bool operator==(const JsonPosition&) const = default;
};

// " at line {line} column {column}", the suffix of every reader and record error.
std::string at(JsonPosition position);

struct JsonMember;

struct JsonValue {
    enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;                // decoded string contents, or the number literal as written
    std::vector<JsonValue> items;    // Array
    std::vector<JsonMember> members; // Object, in document order unless stated otherwise
    JsonPosition begin;              // first character of the value
    JsonPosition end;                // last character of the value

    // The last member of that name, or nullptr.
    const JsonValue* find(std::string_view name) const;
    // Removes every member of that name; returns whether there was one.
    bool erase(std::string_view name);
};

struct JsonMember {
    std::string name;
    JsonValue value;
    JsonPosition name_end; // closing quotation mark of the name
};

enum class DuplicateNames {
    // Every object ends up sorted by the UTF-8 bytes of its names, each name once, holding
    // the value of its last occurrence.
    KeepLast,
    // Members stay in document order, repeats included.
    KeepAll,
};

// One document, only whitespace after it. Errors carry the position, e.g.
// "trailing characters at line 3 column 2".
Result<JsonValue> read_json(std::string_view text, DuplicateNames duplicates);

// The number a literal stands for: integers that fit u64 (non-negative) or i64 (negative,
// non-zero) stay integers; everything else is a double.
struct JsonNumber {
    enum class Kind { Unsigned, Signed, Double } kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double d = 0;
};
// Fails with "number out of range" when a double would be infinite.
Result<JsonNumber> json_number(std::string_view literal);

// Sorts every object of the tree by name bytes and keeps only the last of repeated names.
void sort_members(JsonValue& value);

} // namespace vxr::json
