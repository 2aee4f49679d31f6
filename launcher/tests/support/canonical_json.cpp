/*
 * Turns a JsonValue tree into canonical text by depth-first recursion into a single buffer.
 * canonical_json makes a fresh Writer for each call, and write appends to its out, calling itself
 * for array items and member values. Objects pass through order first, which sorts them and drops
 * repeated names before any of their members are written. A failure at any depth travels up
 * through TRY, and the partly filled buffer goes away with the Writer.
 */
#include "support/canonical_json.hpp"

#include <algorithm>
#include <vector>

#include "json/json_spelling.hpp"

namespace vxr::test {
namespace {

using json::JsonMember;
using json::JsonValue;

class Writer {
  public:
    Result<Unit> write(const JsonValue& value) {
        switch (value.kind) {
        case JsonValue::Kind::Null: out += "null"; break;
        case JsonValue::Kind::Boolean: out += value.boolean ? "true" : "false"; break;
        case JsonValue::Kind::Number: out += TRY(json::canonical_number(value.text)); break;
        case JsonValue::Kind::String: json::append_json_string(out, value.text); break;
        case JsonValue::Kind::Array:
            out.push_back('[');
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                TRY(write(value.items[i]));
            }
            out.push_back(']');
            break;
        case JsonValue::Kind::Object: {
            // Sorting pointers leaves the input tree untouched and copies no subtree.
            std::vector<const JsonMember*> members;
            members.reserve(value.members.size());
            for (const auto& m : value.members)
                members.push_back(&m);
            order(members);
            out.push_back('{');
            for (std::size_t i = 0; i < members.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                json::append_json_string(out, members[i]->name);
                out.push_back(':');
                TRY(write(members[i]->value));
            }
            out.push_back('}');
            break;
        }
        }
        return Unit{};
    }

    std::string out;

  private:
    // Sorted by name bytes; of a repeated name only the last occurrence remains.
    static void order(std::vector<const JsonMember*>& members) {
        // Stability keeps repeated names in input order, so the last of a run is the last
        // occurrence: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and leaves a:2, b:3.
        std::stable_sort(
            members.begin(), members.end(),
            [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; });
        std::vector<const JsonMember*> unique;
        unique.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i)
            if (i + 1 == members.size() || members[i + 1]->name != members[i]->name)
                unique.push_back(members[i]);
        members = std::move(unique);
    }
};

} // namespace

Result<std::string> canonical_json(const JsonValue& value) {
    try {
        Writer writer;
        TRY(writer.write(value));
        return std::move(writer.out);
    } catch (const std::bad_alloc&) {
        return fail("out of memory while writing JSON");
    }
}

} // namespace vxr::test
