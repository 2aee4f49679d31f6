/*
 * Builds a JSON tree by recursive descent over the pull reader, and interprets number literals
 * separately, when a caller asks. Numbers stay text in the tree, so reading a document does not
 * judge their range. Under KeepLast each object is sorted and stripped of repeats as soon as its
 * members are complete; a tree read with KeepAll, or built in code, can be brought to the same
 * form later with sort_members. Both ways share sort_object.
 */
#include "json/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "json/json_reader.hpp"

namespace vxr::json {

std::string at(JsonPosition position) {
    return fmt::format(" at line {} column {}", position.line, position.column);
}

// Searches from the back, so a tree that still holds repeated names gives the same answer as one
// already reduced to last occurrences. The pointer refers into members and does not survive a
// change to that vector.
const JsonValue* JsonValue::find(std::string_view name) const {
    for (auto it = members.rbegin(); it != members.rend(); ++it)
        if (it->name == name)
            return &it->value;
    return nullptr;
}

bool JsonValue::erase(std::string_view name) {
    return std::erase_if(members, [&](const JsonMember& m) { return m.name == name; }) > 0;
}

namespace {

// The sort must be stable: equal names then keep their document order, and the last of each run is
// the last occurrence. Members b:1, a:2, b:3 sort to a:2, b:1, b:3 and end as a:2, b:3.
void sort_object(std::vector<JsonMember>& members) {
    // std::string compares like memcmp, i.e. by unsigned bytes, which is UTF-8 code point order.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember& a, const JsonMember& b) { return a.name < b.name; });
    std::vector<JsonMember> unique;
    unique.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (i + 1 < members.size() && members[i + 1].name == members[i].name)
            continue; // a later occurrence wins
        unique.push_back(std::move(members[i]));
    }
    members = std::move(unique);
}

// Decimal magnitude of a literal whose double conversion ran out of range: positive means
// too large, otherwise too small.
long long magnitude(std::string_view literal) {
    std::size_t i = literal.starts_with('-') ? 1 : 0;
    std::size_t int_end = i;
    while (int_end < literal.size() && literal[int_end] >= '0' && literal[int_end] <= '9')
        ++int_end;
    long long n = 0;
    // The count of integer digits, or for a lone 0 minus the zeros right after the point: 123.4
    // gives 3 and 0.001 gives -2.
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
        // The cap keeps a very long exponent from overflowing long long while leaving its sign
        // decisive. 1e400 ends at 1 + 400 = 401, too large; 0.001e-400 ends at -2 - 400 = -402,
        // too small.
        for (; j < literal.size(); ++j)
            exponent = std::min(exponent * 10 + (literal[j] - '0'), 1'000'000'000LL);
        n += negative ? -exponent : exponent;
    }
    return n;
}

// Builds the tree from the pull reader. Positions are asked for in increasing order, so one
// LineCounter serves the whole document.
class TreeBuilder {
  public:
    TreeBuilder(std::string_view text, DuplicateNames duplicates)
        : reader_(text), lines_(text), duplicates_(duplicates) {}

    Result<JsonValue> document() {
        JsonValue value;
        TRY(build(value, 0));
        TRY(reader_.end_document());
        return value;
    }

  private:
    JsonReader reader_;
    LineCounter lines_;
    DuplicateNames duplicates_;

    Result<Unit> build(JsonValue& value, std::size_t depth) {
        // The start is looked up before the children are built and the end after them, which keeps
        // the requests to lines_ in increasing order.
        const std::size_t begin = reader_.offset();
        value.kind = TRY(reader_.begin_value());
        value.begin = lines_.at(begin);
        switch (value.kind) {
        case JsonValue::Kind::Null: TRY(reader_.read_null()); break;
        case JsonValue::Kind::Boolean: value.boolean = TRY(reader_.read_boolean()); break;
        case JsonValue::Kind::Number: value.text = TRY(reader_.read_number()); break;
        case JsonValue::Kind::String: value.text = decoded(TRY(reader_.read_string())); break;
        case JsonValue::Kind::Array:
            if (TRY(reader_.enter_array(depth))) {
                do {
                    // The reference from emplace_back stays valid during the recursion, because
                    // the nested call grows only the child's own vectors. Passing depth + 1 lets
                    // the reader's enter calls see how deep the value sits.
                    TRY(build(value.items.emplace_back(), depth + 1));
                } while (TRY(reader_.next_item()));
            }
            break;
        case JsonValue::Kind::Object:
            if (TRY(reader_.enter_object(depth))) {
                do {
                    JsonMember& member = value.members.emplace_back();
                    const JsonString name = TRY(reader_.member_name());
                    member.name = decoded(name);
                    // Taken before the member's value is built, since the reader moves on past the
                    // name.
                    member.name_end =
                        lines_.at(reader_.offset_of(name.raw.data() + name.raw.size()));
                    TRY(build(member.value, depth + 1));
                } while (TRY(reader_.next_member()));
            }
            // Sorting waits until the last member is read; positions move along with their
            // members, so they still point into the original text.
            if (duplicates_ == DuplicateNames::KeepLast)
                sort_object(value.members);
            break;
        }
        // The reader now stands just past the value, so its last character is one byte back.
        value.end = lines_.at(reader_.offset() - 1);
        return Unit{};
    }
};

} // namespace

// Running out of memory becomes an ordinary error here, so callers have a single way of failing to
// handle. The tree holds its own strings and does not refer to text afterwards.
Result<JsonValue> read_json(std::string_view text, DuplicateNames duplicates) {
    try {
        return TreeBuilder(text, duplicates).document();
    } catch (const std::bad_alloc&) {
        return fail("out of memory while parsing JSON");
    }
}

// Tries the exact integer types first and falls back to double, so 18446744073709551616, one past
// the u64 range, becomes a double instead of failing. Each attempt must consume the whole literal:
// 12x fails as an integer and then as a double, with "invalid number".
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
    // from_chars reports too large and too small with the same code and leaves the value
    // untouched, so the literal itself has to tell them apart: 1e400 is refused, while -1e-400
    // becomes -0.0.
    if (ec == std::errc::result_out_of_range) {
        if (magnitude(literal) > 0)
            return fail("number out of range");
        number.d = literal.starts_with('-') ? -0.0 : 0.0;
        return number;
    }
    if (ec != std::errc() || ptr != last)
        return fail("invalid number");
    if (!std::isfinite(number.d))
        return fail("number out of range");
    return number;
}

// Recurses through arrays and objects alike, since objects can sit inside either. The depth of
// recursion is that of the tree.
void sort_members(JsonValue& value) {
    for (auto& item : value.items)
        sort_members(item);
    for (auto& member : value.members)
        sort_members(member.value);
    if (value.kind == JsonValue::Kind::Object)
        sort_object(value.members);
}

} // namespace vxr::json
