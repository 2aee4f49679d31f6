/*
 * Parses JSON text into a tree of JsonValue and converts number literals on request. A
 * recursive-descent reader moves one cursor forward through the text; its methods share that
 * cursor and the line bookkeeping, so a failure can name the line and column where parsing
 * stopped. Numbers stay in the tree as their literal text: they are converted once while parsing
 * to prove them in range, and json_number converts them again for whoever needs the value.
 * Repeated names in an object either stay in text order or are reduced to the last one, as the
 * caller chooses.
 */
#include "update/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/utf8.hpp"

namespace vxr::update {

std::string at(JsonPosition position) {
    return fmt::format(" at line {} column {}", position.line, position.column);
}

// Searches from the back, so with repeated names the last one wins, the same choice sort_object
// makes. The pointer leads into `members` and does not outlive a change to that vector.
const JsonValue* JsonValue::find(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->name == name)
            return &it->value;
    return nullptr;
}

bool JsonValue::erase(std::string_view name) {
    // Removes all members of that name; removing just the last would let an earlier duplicate show
    // up in find.
    return std::erase_if(members, [&](const JsonMember& m) { return m.name == name; }) > 0;
}

namespace {

// Sorts by name and keeps the last of equal names: b:1, a:2, b:3 becomes a:2, b:3. The sort has to
// be stable, since only the text order of equal names tells which came last.
void sort_object(std::vector<JsonMember>& members) {
    // std::string compares like memcmp, i.e. by unsigned bytes, which is UTF-8 code point order.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
    std::vector<JsonMember> unique;
    unique.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        // Compares with the element ahead, because those behind `i` may already have been moved
        // from.
        if (i + 1 < members.size() && members[i + 1].name == members[i].name)
            continue; // a later occurrence wins
        unique.push_back(std::move(members[i]));
    }
    members = std::move(unique);
}

// Decimal magnitude of a literal whose double conversion ran out of range: positive means
// too large, otherwise too small.
long long magnitude(std::string_view literal) {
    // The result is the power of ten when the number is written as 0.ddd times that power: 123
    // gives 3, 0.00123 gives -2, and an exponent is added on top. So 1e400 gives 401 and
    // 0.001e-400 gives -402.
    std::size_t i = literal.starts_with('-') ? 1 : 0;
    std::size_t int_end = i;
    while (int_end < literal.size() && literal[int_end] >= '0' && literal[int_end] <= '9')
        ++int_end;
    long long n = 0;
    if (int_end - i > 1 || literal[i] != '0') {
        n = static_cast<long long>(int_end - i);
    } else if (int_end < literal.size() && literal[int_end] == '.') {
        std::size_t j = int_end + 1;
        while (j < literal.size() && literal[j] == '0')
            ++j;
        n = -static_cast<long long>(j - int_end - 1);
    }
    auto e = literal.find_first_of("eE");
    if (e != std::string_view::npos) {
        std::size_t j = e + 1;
        bool negative = false;
        if (j < literal.size() && (literal[j] == '+' || literal[j] == '-'))
            negative = literal[j++] == '-';
        long long exponent = 0;
        // The cap keeps a very long exponent from overflowing: the largest intermediate is ten
        // times the cap plus nine, which fits a long long.
        for (; j < literal.size(); ++j)
            exponent = std::min(exponent * 10 + (literal[j] - '0'), 1'000'000'000LL);
        n += negative ? -exponent : exponent;
    }
    return n;
}

// One Reader reads one text, since nothing resets its state. Each parse method starts with the
// cursor on the first character of its construct and, on success, leaves it just past the last.
class Reader {
  public:
    Reader(std::string_view text, DuplicateNames duplicates)
        : text_(text), duplicates_(duplicates) {}

    Result<JsonValue> document() {
        skip_whitespace();
        JsonValue value;
        TRY(parse_value(value, 0));
        skip_whitespace();
        if (pos_ < text_.size())
            return error("trailing characters", here());
        return value;
    }

  private:
    std::string_view text_;
    DuplicateNames duplicates_;
    std::size_t pos_ = 0;
    std::uint32_t line_ = 1;
    // Index of the first byte of the current line; columns are counted from it.
    std::size_t line_start_ = 0;
    // Counted over the whole document, not per container.
    std::size_t values_ = 0;

    // Columns count bytes from 1: with the line starting at index 10, index 12 is column 3. The
    // index must lie on the current line, which holds for `pos_ - 1` after a token because no
    // token spans lines.
    JsonPosition position_of(std::size_t index) const {
        return {line_, static_cast<std::uint32_t>(index - line_start_ + 1)};
    }
    // The character about to be read, or the last one when the text has ended.
    JsonPosition here() const {
        // For the text `[1` this gives column 2, the last character. A text that ends in a newline
        // gives column 0 of the line after it.
        if (pos_ >= text_.size())
            return {line_, static_cast<std::uint32_t>(text_.size() - line_start_)};
        return position_of(pos_);
    }
    std::unexpected<std::string> error(std::string_view what, JsonPosition where) const {
        return std::unexpected<std::string>(std::string(what) + at(where));
    }
    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }

    void skip_whitespace() {
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            // Lines are counted here and nowhere else. That suffices because strings refuse raw
            // control characters, so a newline can be consumed only as whitespace.
            if (c == '\n') {
                ++line_;
                line_start_ = pos_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++pos_;
        }
    }

    // The caller must have skipped whitespace first. `depth` is the number of containers around
    // this value.
    Result<Unit> parse_value(JsonValue& value, std::size_t depth) {
        if (at_end())
            return error("EOF while parsing a value", here());
        // Containers count as well as their contents, which bounds the size of the tree whatever
        // its shape; exactly kMaxJsonValues values still pass.
        if (++values_ > kMaxJsonValues)
            return error("too many values", here());
        value.begin = here();
        switch (peek()) {
        case 'n':
            TRY(literal("null"));
            value.kind = JsonValue::Kind::Null;
            break;
        case 't':
            TRY(literal("true"));
            value.kind = JsonValue::Kind::Boolean;
            value.boolean = true;
            break;
        case 'f':
            TRY(literal("false"));
            value.kind = JsonValue::Kind::Boolean;
            break;
        case '"':
            value.kind = JsonValue::Kind::String;
            value.text = TRY(parse_string());
            break;
        case '[': TRY(parse_array(value, depth)); break;
        case '{': TRY(parse_object(value, depth)); break;
        default:
            if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
                TRY(parse_number(value));
                break;
            }
            return error("expected value", here());
        }
        // Each branch above consumed at least one character, so `pos_ - 1` is the last character
        // of the value itself, before any whitespace that follows.
        value.end = position_of(pos_ - 1);
        return Unit{};
    }

    // Does not look beyond the word: in `nullx` the word matches, and the caller then fails on the
    // `x`.
    Result<Unit> literal(std::string_view word) {
        for (char expected : word) {
            if (at_end())
                return error("EOF while parsing a value", here());
            if (peek() != expected)
                return error("expected ident", here());
            ++pos_;
        }
        return Unit{};
    }

    // Walks the JSON grammar by hand because std::from_chars is laxer: it would take `01` or `1.`,
    // which are refused here. The literal is stored as written, so no digits are lost to rounding.
    Result<Unit> parse_number(JsonValue& value) {
        const std::size_t start = pos_;
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-')
            ++pos_;
        if (!digit())
            return error(at_end() ? "EOF while parsing a value" : "invalid number", here());
        if (peek() == '0') {
            ++pos_;
            if (digit())
                return error("invalid number", here());
        } else {
            while (digit())
                ++pos_;
        }
        if (!at_end() && peek() == '.') {
            ++pos_;
            if (!digit())
                return error(at_end() ? "EOF while parsing a value" : "invalid number", here());
            while (digit())
                ++pos_;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++pos_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++pos_;
            if (!digit())
                return error(at_end() ? "EOF while parsing a value" : "invalid number", here());
            while (digit())
                ++pos_;
        }
        value.kind = JsonValue::Kind::Number;
        value.text = std::string(text_.substr(start, pos_ - start));
        // The converted number is dropped; the call is there so that a literal such as 1e400 fails
        // now, while its position is known.
        if (auto number = json_number(value.text); !number)
            return error(number.error(), position_of(pos_ - 1));
        return Unit{};
    }

    // Builds the value from the highest digit down: 00e9 runs through 0, 0, 14 and 14 * 16 + 9 =
    // 233.
    Result<unsigned> hex4() {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end())
                return error("EOF while parsing a string", here());
            char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                return error("invalid escape", here());
            v = v * 16 + d;
            ++pos_;
        }
        return v;
    }

    // Returns the contents with escapes resolved, as UTF-8; serves both string values and member
    // names.
    Result<std::string> parse_string() {
        ++pos_; // opening quotation mark
        std::string out;
        for (;;) {
            if (at_end())
                return error("EOF while parsing a string", here());
            const unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                ++pos_;
                return out;
            }
            if (c < 0x20)
                return error("control character (\\u0000-\\u001F) found while parsing a string",
                             here());
            if (c >= 0x80) {
                // Checks and copies a multi-byte sequence as a whole, so malformed UTF-8 does not
                // get into the tree.
                const auto next = platform::decode_one(text_.substr(pos_));
                if (!next.well_formed)
                    return error("invalid unicode code point", here());
                out.append(text_.substr(pos_, next.length));
                pos_ += next.length;
                continue;
            }
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end())
                return error("EOF while parsing a string", here());
            const char e = peek();
            // The cursor is already past the escape letter in the switch, hence `pos_ - 1` where
            // an error should point at it.
            ++pos_;
            switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = TRY(hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF)
                    return error("lone leading surrogate in hex escape", position_of(pos_ - 1));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return error("unexpected end of hex escape", here());
                    pos_ += 2;
                    std::uint32_t low = TRY(hex4());
                    if (low < 0xDC00 || low > 0xDFFF)
                        return error("lone leading surrogate in hex escape", position_of(pos_ - 1));
                    // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
                    // 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                platform::append_utf8(out, cp);
                break;
            }
            default: return error("invalid escape", position_of(pos_ - 1));
            }
        }
    }

    Result<Unit> enter(std::size_t depth) {
        // Bounds the recursion, and with it the stack that nested input can use. The outermost
        // container has depth 0, so kMaxJsonDepth containers may be nested; scalars are not
        // checked.
        if (depth >= kMaxJsonDepth)
            return error("recursion limit exceeded", here());
        ++pos_;
        skip_whitespace();
        return Unit{};
    }

    Result<Unit> parse_array(JsonValue& value, std::size_t depth) {
        TRY(enter(depth));
        value.kind = JsonValue::Kind::Array;
        if (!at_end() && peek() == ']') {
            ++pos_;
            return Unit{};
        }
        for (;;) {
            // The element is parsed in place. The reference stays valid, since nested calls append
            // to the element's own vectors and not to this one.
            value.items.emplace_back();
            TRY(parse_value(value.items.back(), depth + 1));
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing a list", here());
            if (peek() == ']') {
                ++pos_;
                return Unit{};
            }
            if (peek() != ',')
                return error("expected `,` or `]`", here());
            ++pos_;
            skip_whitespace();
            // Without this check, `[1,]` would be reported as a missing value. A text that ends
            // here is left for parse_value to report.
            if (!at_end() && peek() == ']')
                return error("trailing comma", here());
        }
    }

    Result<Unit> parse_object(JsonValue& value, std::size_t depth) {
        TRY(enter(depth));
        value.kind = JsonValue::Kind::Object;
        if (!at_end() && peek() == '}') {
            ++pos_;
            return Unit{};
        }
        for (;;) {
            if (at_end())
                return error("EOF while parsing an object", here());
            // A `}` can be met here only after a comma, as the empty object has returned above.
            if (peek() != '"')
                return error(peek() == '}' ? "trailing comma" : "key must be a string", here());
            JsonMember member;
            member.name = TRY(parse_string());
            member.name_end = position_of(pos_ - 1);
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing an object", here());
            if (peek() != ':')
                return error("expected `:`", here());
            ++pos_;
            skip_whitespace();
            TRY(parse_value(member.value, depth + 1));
            value.members.push_back(std::move(member));
            skip_whitespace();
            if (at_end())
                return error("EOF while parsing an object", here());
            if (peek() == '}') {
                ++pos_;
                break;
            }
            if (peek() != ',')
                return error("expected `,` or `}`", here());
            ++pos_;
            skip_whitespace();
        }
        // Nested objects were reduced when their own parse ended, so this level is enough. Dropped
        // duplicates have still counted towards the limit on values.
        if (duplicates_ == DuplicateNames::KeepLast)
            sort_object(value.members);
        return Unit{};
    }
};

} // namespace

Result<JsonValue> read_json(std::string_view text, DuplicateNames duplicates) {
    try {
        return Reader(text, duplicates).document();
    } catch (const std::bad_alloc&) {
        return fail("out of memory while parsing JSON");
    }
}

// Tries the exact integer kinds first and falls back to a double, which may round. An integer too
// large for its kind takes that fallback too.
Result<JsonNumber> json_number(std::string_view literal) {
    JsonNumber number;
    const bool integral = literal.find_first_of(".eE") == std::string_view::npos;
    const char* first = literal.data();
    const char* last = literal.data() + literal.size();
    if (integral && !literal.starts_with('-')) {
        auto [ptr, ec] = std::from_chars(first, last, number.u);
        if (ec == std::errc() && ptr == last) {
            number.kind = JsonNumber::Kind::Unsigned;
            return number;
        }
    } else if (integral) {
        // "-0" is not a negative integer; it stays the double -0.0.
        auto [ptr, ec] = std::from_chars(first, last, number.i);
        if (ec == std::errc() && ptr == last && number.i != 0) {
            number.kind = JsonNumber::Kind::Signed;
            return number;
        }
    }
    number.kind = JsonNumber::Kind::Double;
    auto [ptr, ec] = std::from_chars(first, last, number.d);
    // from_chars reports overflow and underflow with the same code, so magnitude tells them apart:
    // 1e400 fails, while 1e-400 gives 1 - 400 = -399 and becomes zero, with the sign kept.
    if (ec == std::errc::result_out_of_range) {
        if (magnitude(literal) > 0)
            return fail("number out of range");
        number.d = literal.starts_with('-') ? -0.0 : 0.0;
        return number;
    }
    if (ec != std::errc() || ptr != last)
        return fail("invalid number");
    // from_chars also accepts words such as `inf` and `nan`, which are not JSON numbers; they end
    // here.
    if (!std::isfinite(number.d))
        return fail("number out of range");
    return number;
}

// Brings a whole tree into name order at all levels, arrays included, and drops repeated names on
// the way; array items keep their order.
void sort_members(JsonValue& value) {
    for (auto& item : value.items)
        sort_members(item);
    for (auto& member : value.members)
        sort_members(member.value);
    if (value.kind == JsonValue::Kind::Object)
        sort_object(value.members);
}

} // namespace vxr::update
