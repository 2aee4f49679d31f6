#pragma once
// The one JSON grammar of the update documents, as a pull reader over the text: the caller
// asks for the next value, name or separator, and gets slices of the text back. Nothing is
// copied and no position is computed until an error needs one, so a record can be read
// straight into its struct, and the canonical form written while reading.
//
// A value is read up to its last character and no further, so that offset() - 1 is where it
// ends; the separators and the end of the document skip the whitespace before them.
//
// The calls made for every value and member are defined in this header, so that they are
// inlined into the loops of the canonical writer and the record reader; what is rare (escapes,
// non-ASCII text, literals, errors) stays in json_reader.cpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "json/json_value.hpp"

namespace vxr::json {

// A string token as written: the bytes between its quotation marks, already checked (valid
// escapes, well-formed UTF-8, no control characters).
struct JsonString {
    std::string_view raw;
    bool escaped = false; // holds a backslash, so `raw` is not yet the string's value
};

// The string's value: escapes decoded, everything else as written.
std::string decoded(const JsonString& s);
void append_decoded(std::string& out, const JsonString& s);

class JsonReader {
  public:
    using Kind = JsonValue::Kind;

    // Skips leading whitespace.
    explicit JsonReader(std::string_view text)
        : text_(text), max_values_(max_json_values(text.size())) {
        skip_whitespace();
    }

    // Counts one more value and tells its kind from its first character. The value itself is
    // read next with the matching call below (or skip_value).
    Result<Kind> begin_value();
    Result<Unit> read_null();
    Result<bool> read_boolean();
    // The literal as written; refused when a double would be infinite.
    Result<std::string_view> read_number();
    Result<JsonString> read_string();

    // After begin_value gave Array: consumes "[" and says whether an element follows.
    Result<bool> enter_array(std::size_t depth);
    // After an element: true when "," brings another, false at "]".
    Result<bool> next_item();
    // After begin_value gave Object: consumes "{" and says whether a member follows.
    Result<bool> enter_object(std::size_t depth);
    // A member's name and the ":" after it; its value comes next.
    Result<JsonString> member_name();
    // After a member's value: true when "," brings another, false at "}".
    Result<bool> next_member();

    // Reads and checks one whole value at this nesting depth, keeping nothing.
    Result<Unit> skip_value(std::size_t depth);
    // Only whitespace may follow the document.
    Result<Unit> end_document();

    // Offset of the next character to read; of a slice's first byte.
    std::size_t offset() const { return pos_; }
    std::size_t offset_of(const char* p) const {
        return static_cast<std::size_t>(p - text_.data());
    }
    std::string_view text() const { return text_; }

  private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t values_ = 0;
    std::size_t max_values_;

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_whitespace();
    void skip_plain_string_bytes();
    Result<JsonString> rest_of_string(std::size_t start);
    Result<Kind> other_value();
    Result<Unit> literal(std::string_view word);
    Result<unsigned> hex4();
    Result<Unit> escape();
    Result<Unit> enter(std::size_t depth);
    Result<bool> close_or_comma(char close, std::string_view eof, std::string_view expected);

    // "{what} at line {l} column {c}" for the byte at `index`, or, at the end of the text,
    // for the last character there is.
    std::unexpected<std::string> error(std::string_view what, std::size_t index) const;
    std::unexpected<std::string> error_here(std::string_view what) const;
};

// Line and column of byte offsets, for callers that ask for many positions in increasing
// order: the newlines are counted once, from where the last question left off.
class LineCounter {
  public:
    explicit LineCounter(std::string_view text) : text_(text) {}
    JsonPosition at(std::size_t index);

  private:
    std::string_view text_;
    std::size_t counted_ = 0;
    std::size_t line_start_ = 0;
    std::uint32_t line_ = 1;
};

// The position of one byte, counted from the start of the text.
JsonPosition json_position(std::string_view text, std::size_t index);

// ---- The calls made for every value, inlined ----

namespace json_detail {

constexpr std::array<bool, 256> kWhitespace = [] {
    std::array<bool, 256> space{};
    for (char c : {' ', '\n', '\t', '\r'})
        space[static_cast<unsigned char>(c)] = true;
    return space;
}();

// Bytes a string may hold as they stand: printable ASCII other than the quotation mark and
// the backslash. Anything else is an end, an escape, an error or a UTF-8 sequence to check.
constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c)
        plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return plain;
}();

// Whether eight bytes read at once are all plain, so that long strings (digests, paths) are
// passed over a word at a time. Each test is exact about whether any byte matches: the
// borrow that can spoil the bytes above a match only ever follows a real one.
inline bool all_plain(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
    auto has_zero = [](std::uint64_t x) { return (x - ones) & ~x & highs; };
    const std::uint64_t special = has_zero(v ^ (ones * '"')) | has_zero(v ^ (ones * '\\')) |
                                  ((v - ones * 0x20) & ~v & highs) | (v & highs);
    return special == 0;
}

} // namespace json_detail

inline void JsonReader::skip_whitespace() {
    while (pos_ < text_.size() && json_detail::kWhitespace[static_cast<unsigned char>(peek())])
        ++pos_;
}

inline void JsonReader::skip_plain_string_bytes() {
    while (pos_ + 8 <= text_.size() && json_detail::all_plain(text_.data() + pos_))
        pos_ += 8;
    while (pos_ < text_.size() && json_detail::kPlainStringByte[static_cast<unsigned char>(peek())])
        ++pos_;
}

inline Result<JsonReader::Kind> JsonReader::begin_value() {
    if (pos_ < text_.size() && values_ < max_values_) [[likely]] {
        switch (peek()) {
        case '"': ++values_; return Kind::String;
        case '{': ++values_; return Kind::Object;
        case '[': ++values_; return Kind::Array;
        default: break;
        }
    }
    return other_value();
}

inline Result<JsonString> JsonReader::read_string() {
    const std::size_t start = ++pos_; // after the opening quotation mark
    skip_plain_string_bytes();
    if (pos_ < text_.size() && peek() == '"') [[likely]]
        return JsonString{text_.substr(start, pos_++ - start), false};
    return rest_of_string(start);
}

inline Result<JsonString> JsonReader::member_name() {
    if (pos_ < text_.size() && peek() == '"') [[likely]] {
        const JsonString name = TRY(read_string());
        skip_whitespace();
        if (pos_ < text_.size() && peek() == ':') [[likely]] {
            ++pos_;
            skip_whitespace();
            return name;
        }
        return error_here(at_end() ? "EOF while parsing an object" : "expected `:`");
    }
    if (at_end())
        return error_here("EOF while parsing an object");
    return error_here(peek() == '}' ? "trailing comma" : "key must be a string");
}

inline Result<bool> JsonReader::next_member() {
    return close_or_comma('}', "EOF while parsing an object", "expected `,` or `}`");
}

inline Result<bool> JsonReader::next_item() {
    if (!TRY(close_or_comma(']', "EOF while parsing a list", "expected `,` or `]`")))
        return false;
    if (!at_end() && peek() == ']')
        return error_here("trailing comma");
    return true;
}

inline Result<bool> JsonReader::close_or_comma(char close, std::string_view eof,
                                               std::string_view expected) {
    skip_whitespace();
    if (at_end())
        return error_here(eof);
    if (peek() == close) {
        ++pos_;
        return false;
    }
    if (peek() != ',')
        return error_here(expected);
    ++pos_;
    skip_whitespace();
    return true;
}

inline Result<bool> JsonReader::enter_object(std::size_t depth) {
    TRY(enter(depth));
    if (!at_end() && peek() == '}') {
        ++pos_;
        return false;
    }
    return true;
}

inline Result<bool> JsonReader::enter_array(std::size_t depth) {
    TRY(enter(depth));
    if (!at_end() && peek() == ']') {
        ++pos_;
        return false;
    }
    return true;
}

inline Result<Unit> JsonReader::enter(std::size_t depth) {
    if (depth >= kMaxJsonDepth)
        return error_here("recursion limit exceeded");
    ++pos_;
    skip_whitespace();
    return Unit{};
}

} // namespace vxr::json
