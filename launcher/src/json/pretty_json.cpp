/*
 * Renders a tree as indented text by one recursive walk that appends to a single string. Each
 * container puts its children one level deeper and its closing bracket back at its own level. The
 * first error ends the walk, and the partial text is dropped with the Writer.
 */
#include "json/pretty_json.hpp"

#include "json/json_spelling.hpp"

namespace vxr::json {
namespace {

class Writer {
  public:
    Result<Unit> write(const JsonValue& value, std::size_t level) {
        switch (value.kind) {
        case JsonValue::Kind::Null: out += "null"; break;
        case JsonValue::Kind::Boolean: out += value.boolean ? "true" : "false"; break;
        // Numbers are held as written, so they are respelled here: 1E2 comes out as 100.0. A
        // literal that json_number refuses makes the whole write fail.
        case JsonValue::Kind::Number: out += TRY(canonical_number(value.text)); break;
        case JsonValue::Kind::String: append_json_string(out, value.text); break;
        case JsonValue::Kind::Array:
            if (value.items.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                // The break comes after the comma and before the item, so no line ends in a
                // trailing comma or space. An array holding 1 at level 0 gives a bracket, a line
                // with two spaces and 1, then the closing bracket unindented.
                newline(level + 1);
                TRY(write(value.items[i], level + 1));
            }
            newline(level);
            out.push_back(']');
            break;
        case JsonValue::Kind::Object:
            if (value.members.empty()) {
                out += "{}";
                break;
            }
            out.push_back('{');
            for (std::size_t i = 0; i < value.members.size(); ++i) {
                if (i > 0)
                    out.push_back(',');
                newline(level + 1);
                append_json_string(out, value.members[i].name);
                out += ": ";
                TRY(write(value.members[i].value, level + 1));
            }
            newline(level);
            out.push_back('}');
            break;
        }
        return Unit{};
    }

    std::string out;

  private:
    void newline(std::size_t level) {
        out.push_back('\n');
        out.append(level * 2, ' ');
    }
};

} // namespace

Result<std::string> pretty_json(const JsonValue& value) {
    try {
        Writer writer;
        TRY(writer.write(value, 0));
        return std::move(writer.out);
    } catch (const std::bad_alloc&) {
        return fail("out of memory while writing JSON");
    }
}

} // namespace vxr::json
