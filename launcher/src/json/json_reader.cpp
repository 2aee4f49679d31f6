/*
 * Checks JSON text against the grammar by moving one offset, pos_, forward through it, and turns
 * checked slices into values or offsets into line and column. The kind that begin_value returns,
 * here by way of other_value, decides which read call must come next. A string with more than
 * plain bytes goes from read_string to rest_of_string, which hands each escape to escape and hex4.
 * Decoding is a separate pass: append_decoded repeats none of those checks and relies on them
 * having succeeded. A failed read leaves pos_ where it stopped, not at the start of the value.
 */
#include "json/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/utf8.hpp"

namespace vxr::json {
namespace {

using Kind = JsonValue::Kind;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Fewer digits than this cannot make an integer literal that a double cannot hold
// (DBL_MAX has 309), so such literals need no range check.
constexpr std::size_t kAlwaysFiniteDigits = 300;

} // namespace

JsonPosition json_position(std::string_view text, std::size_t index) {
    // A fresh counter for each call lets the indexes come in any order, at the cost of counting
    // newlines from the start each time.
    return LineCounter(text).at(index);
}

JsonPosition LineCounter::at(std::size_t index) {
    const std::size_t stop = std::min(index, text_.size());
    for (std::size_t i = counted_; i < stop; ++i) {
        if (text_[i] == '\n') {
            ++line_;
            line_start_ = i + 1;
        }
    }
    counted_ = std::max(counted_, stop);
    // At the end of the text the position is that of the last character read.
    const std::size_t column = index < text_.size() ? index - line_start_ + 1 : stop - line_start_;
    return {line_, static_cast<std::uint32_t>(column)};
}

std::unexpected<std::string> JsonReader::error(std::string_view what, std::size_t index) const {
    return std::unexpected<std::string>(std::string(what) + at(json_position(text_, index)));
}

std::unexpected<std::string> JsonReader::error_here(std::string_view what) const {
    return error(what, pos_);
}

// Everything begin_value does not settle inline: numbers, literals, the end of the text, the
// value cap, and what cannot start a value.
Result<Kind> JsonReader::other_value() {
    // This comes before any peek, which reads text_ without a bounds check.
    if (at_end())
        return error_here("EOF while parsing a value");
    if (++values_ > max_values_)
        return error_here("too many values");
    switch (peek()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Boolean;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
        if (peek() == '-' || is_digit(peek()))
            return Kind::Number;
        return error_here("expected value");
    }
}

// Stops right after the word and does not look at what follows: in "nullx" the x is left for the
// next separator or end_document to refuse. A mismatch is reported at the first character that
// differs.
Result<Unit> JsonReader::literal(std::string_view word) {
    for (char expected : word) {
        if (at_end())
            return error_here("EOF while parsing a value");
        if (peek() != expected)
            return error_here("expected ident");
        ++pos_;
    }
    return Unit{};
}

Result<Unit> JsonReader::read_null() {
    return literal("null");
}

Result<bool> JsonReader::read_boolean() {
    // Needs begin_value to have returned Boolean, so that a character is there and anything but
    // 't' is an 'f'.
    const bool value = peek() == 't';
    TRY(literal(value ? "true" : "false"));
    return value;
}

Result<std::string_view> JsonReader::read_number() {
    const std::size_t start = pos_;
    auto digit = [&] { return !at_end() && is_digit(peek()); };
    auto missing_digit = [&] {
        return error_here(at_end() ? "EOF while parsing a value" : "invalid number");
    };
    if (peek() == '-')
        ++pos_;
    if (!digit())
        return missing_digit();
    // A leading zero stands alone: "0.5" goes on to the fraction, while "01" is refused at the 1.
    if (peek() == '0') {
        ++pos_;
        if (digit())
            return error_here("invalid number");
    } else {
        while (digit())
            ++pos_;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
        integral = false;
        ++pos_;
        if (!digit())
            return missing_digit();
        while (digit())
            ++pos_;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        integral = false;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-'))
            ++pos_;
        if (!digit())
            return missing_digit();
        while (digit())
            ++pos_;
    }
    const std::string_view literal = text_.substr(start, pos_ - start);
    // A fraction or exponent is converted whatever its length, since "1e999" has five characters
    // and still exceeds a double. The converted number is dropped; only the range check matters
    // here.
    if (!integral || literal.size() >= kAlwaysFiniteDigits) {
        if (auto number = json_number(literal); !number)
            return error(number.error(), pos_ - 1);
    }
    return literal;
}

Result<unsigned> JsonReader::hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end())
            return error_here("EOF while parsing a string");
        const char c = peek();
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return error_here("invalid escape");
        // The first digit is the most significant: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233.
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

// One escape, the reader standing after its backslash.
Result<Unit> JsonReader::escape() {
    if (at_end())
        return error_here("EOF while parsing a string");
    const char e = peek();
    // The character is passed before it is judged, which is why the errors about it point at pos_
    // - 1.
    ++pos_;
    switch (e) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't': return Unit{};
    case 'u': {
        const unsigned cp = TRY(hex4());
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return error("lone leading surrogate in hex escape", pos_ - 1);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                return error_here("unexpected end of hex escape");
            pos_ += 2;
            const unsigned low = TRY(hex4());
            if (low < 0xDC00 || low > 0xDFFF)
                return error("lone leading surrogate in hex escape", pos_ - 1);
        }
        return Unit{};
    }
    default: return error("invalid escape", pos_ - 1);
    }
}

// The string after its plain start: escapes and UTF-8 sequences are checked one by one.
Result<JsonString> JsonReader::rest_of_string(std::size_t start) {
    bool escaped = false;
    for (;;) {
        skip_plain_string_bytes();
        if (at_end())
            return error_here("EOF while parsing a string");
        // Where char is signed, a byte from 0x80 up would be negative and be taken for a control
        // character below.
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"')
            break;
        if (c < 0x20)
            return error_here("control character (\\u0000-\\u001F) found while parsing a string");
        if (c >= 0x80) {
            const auto next = platform::decode_one(text_.substr(pos_));
            if (!next.well_formed)
                return error_here("invalid unicode code point");
            pos_ += next.length;
            continue;
        }
        ++pos_; // the backslash
        escaped = true;
        TRY(escape());
    }
    // The slice is cut while pos_ is still on the closing quotation mark, so neither mark is part
    // of it.
    JsonString s{text_.substr(start, pos_ - start), escaped};
    ++pos_; // closing quotation mark
    return s;
}

// The recursion is bounded because enter_array and enter_object refuse a depth of kMaxJsonDepth or
// more. Skipped values still count towards the value cap, and repeated member names pass
// unnoticed.
Result<Unit> JsonReader::skip_value(std::size_t depth) {
    switch (TRY(begin_value())) {
    case Kind::Null: return read_null();
    case Kind::Boolean: TRY(read_boolean()); break;
    case Kind::Number: TRY(read_number()); break;
    case Kind::String: TRY(read_string()); break;
    case Kind::Array:
        if (TRY(enter_array(depth))) {
            do {
                TRY(skip_value(depth + 1));
            } while (TRY(next_item()));
        }
        break;
    case Kind::Object:
        if (TRY(enter_object(depth))) {
            do {
                TRY(member_name());
                TRY(skip_value(depth + 1));
            } while (TRY(next_member()));
        }
        break;
    }
    return Unit{};
}

Result<Unit> JsonReader::end_document() {
    skip_whitespace();
    if (!at_end())
        return error_here("trailing characters");
    return Unit{};
}

// Adds to what `out` already holds, which lets the canonical writer gather many names in one
// buffer. `s` must come from the reader: the indexing after a backslash has no bounds checks.
void append_decoded(std::string& out, const JsonString& s) {
    if (!s.escaped) {
        out.append(s.raw);
        return;
    }
    auto hex4 = [&](std::size_t i) {
        unsigned v = 0;
        for (std::size_t k = i; k < i + 4; ++k) {
            const char c = s.raw[k];
            // Setting bit 0x20 folds upper case to lower, so 'A' and 'a' both give 10; the digits
            // were checked by the reader.
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
        }
        return v;
    };
    for (std::size_t i = 0; i < s.raw.size();) {
        const std::size_t backslash = s.raw.find('\\', i);
        // With no backslash left, the count is larger than the remainder and substr cuts it at the
        // end, so the tail is copied before the loop breaks.
        out.append(s.raw.substr(i, backslash - i));
        if (backslash == std::string_view::npos)
            break;
        const char e = s.raw[backslash + 1];
        i = backslash + 2;
        switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
            char32_t cp = hex4(i);
            i += 4;
            if (cp >= 0xD800 && cp <= 0xDBFF) { // the reader checked the low half follows
                cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(i + 2) - 0xDC00);
                i += 6;
            }
            platform::append_utf8(out, cp);
            break;
        }
        default: out.push_back(e); break; // '"', '\\' and '/' stand for themselves
        }
    }
}

std::string decoded(const JsonString& s) {
    if (!s.escaped)
        return std::string(s.raw);
    std::string out;
    out.reserve(s.raw.size());
    append_decoded(out, s);
    return out;
}

} // namespace vxr::json
