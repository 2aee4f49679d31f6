// The canonical form written while the document is read: no tree, only the bytes, and for
// each object still open the places of its members' bytes, so that an object found out of
// order can be put in order where it stands.

#include <algorithm>
#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "json/canonical_text.hpp"
#include "json/json_reader.hpp"
#include "json/json_spelling.hpp"
#include "json/written_bytes.hpp"

namespace vxr::json {
namespace {

// Whether an integer literal's canonical spelling is the literal itself: it fits u64 (20
// digits may not) or, when negative, i64 (19 digits may not), and is not "-0" (a double).
bool integer_as_written(std::string_view literal) {
    if (literal.size() > 19 || literal == "-0")
        return false;
    for (char c : literal)
        if (c == '.' || c == 'e' || c == 'E')
            return false;
    return true;
}

// One member of an object being written: its decoded name, in the text when it holds no
// escape, else in the writer's name buffer; and its bytes in the output, name to value.
struct MemberSpan {
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    bool name_decoded = false;
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A member's place in the name order, as far as the sort has looked: eight bytes of its
// name from some offset on, as a number that orders like the bytes do, and how many of those
// eight the name has (names are padded with zeros). Equal names end up adjacent in document
// order.
struct Ranked {
    std::uint64_t key = 0;
    std::uint32_t index = 0; // in the writer's members, never more than the document's values
    std::uint8_t tail = 0;
    bool repeated = false; // a later member has the same name

    void rank(std::string_view name, std::size_t offset) {
        key = 0;
        for (std::size_t i = offset; i < offset + 8; ++i)
            key = key << 8 | (i < name.size() ? static_cast<unsigned char>(name[i]) : 0u);
        tail = static_cast<std::uint8_t>(std::min<std::size_t>(name.size() - offset, 8));
    }
    bool ties(const Ranked& other) const { return key == other.key && tail == other.tail; }
    bool operator<(const Ranked& other) const {
        if (key != other.key)
            return key < other.key;
        if (tail != other.tail)
            return tail < other.tail; // a name that ends first sorts first
        return index < other.index;
    }
};

class CanonicalWriter {
  public:
    CanonicalWriter(std::string_view text, std::string_view taken_out)
        : reader_(text), out_(text.size()), taken_out_(taken_out) {}

    Result<CanonicalText> document() {
        TRY(value(0));
        TRY(reader_.end_document());
        CanonicalText result;
        result.out_of_memory = out_.failed();
        result.bytes = out_.take();
        result.taken = taken_;
        result.taken_text = std::move(taken_text_);
        return result;
    }

  private:
    using Kind = JsonValue::Kind;

    JsonReader reader_;
    WrittenBytes out_;
    std::string_view taken_out_;
    std::optional<Kind> taken_;
    std::string taken_text_;
    // The members of every object still open, innermost last.
    std::vector<MemberSpan> members_;
    std::string names_;

    Result<Unit> value(std::size_t depth) { return write(TRY(reader_.begin_value()), depth); }

    Result<Unit> write(Kind kind, std::size_t depth) {
        switch (kind) {
        case Kind::Null:
            TRY(reader_.read_null());
            out_.append("null");
            break;
        case Kind::Boolean: out_.append(TRY(reader_.read_boolean()) ? "true" : "false"); break;
        case Kind::Number: {
            const std::string_view literal = TRY(reader_.read_number());
            if (integer_as_written(literal))
                out_.append(literal);
            else
                out_.append(TRY(canonical_number(literal)));
            break;
        }
        case Kind::String: string(TRY(reader_.read_string())); break;
        case Kind::Array: TRY(array(depth)); break;
        case Kind::Object: TRY(object(depth)); break;
        }
        return Unit{};
    }

    void string(const JsonString& s) {
        if (!s.escaped) {
            // Nothing in it needs an escape: it holds no quotation mark, backslash or control
            // character, and its UTF-8 has been checked.
            out_.push('"');
            out_.append(s.raw);
            out_.push('"');
            return;
        }
        std::string escaped;
        append_json_string(escaped, decoded(s));
        out_.append(escaped);
    }

    Result<Unit> array(std::size_t depth) {
        out_.push('[');
        if (TRY(reader_.enter_array(depth))) {
            bool first = true;
            do {
                if (!first)
                    out_.push(',');
                first = false;
                TRY(value(depth + 1));
            } while (TRY(reader_.next_item()));
        }
        out_.push(']');
        return Unit{};
    }

    std::string_view name_of(const MemberSpan& m) const {
        const std::string_view source = m.name_decoded ? std::string_view(names_) : reader_.text();
        return source.substr(m.name_at, m.name_size);
    }

    Result<Unit> object(std::size_t depth) {
        out_.push('{');
        const std::size_t first = members_.size();
        const std::size_t names_mark = names_.size();
        const std::size_t body = out_.size();
        bool in_order = true;
        if (TRY(reader_.enter_object(depth))) {
            do {
                const JsonString name = TRY(reader_.member_name());
                MemberSpan member = name_span(name);
                if (depth == 0 && name_of(member) == taken_out_) {
                    TRY(take(depth + 1));
                    continue;
                }
                if (members_.size() > first)
                    out_.push(',');
                member.begin = out_.size();
                string(name);
                out_.push(':');
                TRY(value(depth + 1));
                member.end = out_.size();
                if (members_.size() > first && !(name_of(members_.back()) < name_of(member)))
                    in_order = false;
                members_.push_back(member);
            } while (TRY(reader_.next_member()));
        }
        if (!in_order)
            reorder(first, body);
        members_.resize(first);
        names_.resize(names_mark);
        out_.push('}');
        return Unit{};
    }

    MemberSpan name_span(const JsonString& name) {
        MemberSpan m;
        if (!name.escaped) {
            m.name_at = reader_.offset_of(name.raw.data());
            m.name_size = name.raw.size();
            return m;
        }
        m.name_decoded = true;
        m.name_at = names_.size();
        append_decoded(names_, name);
        m.name_size = names_.size() - m.name_at;
        return m;
    }

    // The member left out of the bytes: its value is read (and checked) all the same.
    Result<Unit> take(std::size_t depth) {
        const Kind kind = TRY(reader_.begin_value());
        taken_ = kind;
        taken_text_.clear();
        if (kind == Kind::String) {
            append_decoded(taken_text_, TRY(reader_.read_string()));
            return Unit{};
        }
        const std::size_t mark = out_.size();
        TRY(write(kind, depth));
        out_.truncate(mark);
        return Unit{};
    }

    // Members were written in document order; they are put in name order, and of a repeated
    // name only the last occurrence stays.
    void reorder(std::size_t first, std::size_t body) {
        if (out_.failed())
            return;
        try {
            if (members_.size() - first <= kFewMembers) {
                reorder_in_place(first);
                return;
            }
            const std::vector<std::size_t> order = name_order(first);
            const std::string written(out_.slice(body, out_.size()));
            out_.truncate(body);
            for (std::size_t i = 0; i < order.size(); ++i) {
                const MemberSpan& m = members_[order[i]];
                if (i > 0)
                    out_.push(',');
                out_.append(std::string_view(written).substr(m.begin - body, m.end - m.begin));
            }
        } catch (const std::bad_alloc&) {
            out_.fail();
        }
    }

    // An object of a few members, however large they are (the manifest itself: a handful of
    // members, one of them every file), is put in order where it stands by rotating its
    // bytes, without a copy of the object or any allocation.
    static constexpr std::size_t kFewMembers = 8;

    void reorder_in_place(std::size_t first) {
        const std::size_t count = members_.size() - first;
        auto length = [&](std::size_t m) { return members_[m].end - members_[m].begin; };
        auto by_name = [&](std::size_t a, std::size_t b) {
            return name_of(members_[a]) < name_of(members_[b]);
        };

        // The order to reach: by name, a repeated name by its last occurrence only.
        // An insertion sort, stable, which for so few needs no buffer.
        std::array<std::size_t, kFewMembers> order{};
        for (std::size_t i = 0; i < count; ++i) {
            std::size_t j = i;
            for (; j > 0 && by_name(first + i, order[j - 1]); --j)
                order[j] = order[j - 1];
            order[j] = first + i;
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count; ++i)
            if (i + 1 == count || by_name(order[i], order[i + 1]))
                order[kept++] = order[i];

        // The members as they lie now; those from position i on, from byte `at` on, are not
        // yet in place, and lie joined by commas as they were written.
        std::array<std::size_t, kFewMembers> lying{};
        std::iota(lying.begin(), lying.begin() + static_cast<std::ptrdiff_t>(count), first);
        char* const bytes = out_.data();
        std::size_t at = members_[first].begin;
        for (std::size_t i = 0; i < kept; ++i) {
            std::size_t j = i;
            std::size_t from = at;
            while (lying[j] != order[i])
                from += length(lying[j++]) + 1;
            const std::size_t size = length(order[i]);
            if (j != i) {
                if (j + 1 < count) {
                    // "a,b,m," becomes "m,a,b,".
                    rotate_bytes(bytes + at, bytes + from, bytes + from + size + 1);
                } else {
                    // The last member has no comma after it: "a,b,m" becomes "ma,b," and then
                    // "m,a,b".
                    rotate_bytes(bytes + at, bytes + from, bytes + from + size);
                    rotate_bytes(bytes + at + size, bytes + from + size - 1, bytes + from + size);
                }
                std::rotate(lying.begin() + static_cast<std::ptrdiff_t>(i),
                            lying.begin() + static_cast<std::ptrdiff_t>(j),
                            lying.begin() + static_cast<std::ptrdiff_t>(j + 1));
            }
            at += size + 1;
        }
        // What lies past the last member kept is earlier occurrences of repeated names.
        out_.truncate(at - 1);
    }

    // The members from `first` on, as indexes in name order, each name once (its last
    // occurrence). A radix sort over eight name bytes at a time, starting after the bytes
    // all names share: the comparisons are of numbers, and a name is read only as far as it
    // needs to be told from others, once per eight bytes rather than once per comparison.
    std::vector<std::size_t> name_order(std::size_t first) const {
        std::vector<Ranked> ranked(members_.size() - first);
        for (std::size_t i = 0; i < ranked.size(); ++i)
            ranked[i].index = static_cast<std::uint32_t>(first + i);
        struct Run {
            std::size_t begin, end, offset;
        };
        std::vector<Run> pending{{0, ranked.size(), shared_prefix(first)}};
        while (!pending.empty()) {
            const Run run = pending.back();
            pending.pop_back();
            const auto begin = ranked.begin() + static_cast<std::ptrdiff_t>(run.begin);
            const auto end = ranked.begin() + static_cast<std::ptrdiff_t>(run.end);
            for (auto it = begin; it != end; ++it)
                it->rank(name_of(members_[it->index]), run.offset);
            std::sort(begin, end);
            for (auto it = begin; it != end;) {
                auto same =
                    std::find_if(it + 1, end, [&](const Ranked& r) { return !r.ties(*it); });
                if (same - it > 1 && it->tail == 8) {
                    pending.push_back({static_cast<std::size_t>(it - ranked.begin()),
                                       static_cast<std::size_t>(same - ranked.begin()),
                                       run.offset + 8});
                } else {
                    // Names that ended within these bytes are equal: only the last one stays.
                    for (auto dup = it; dup + 1 < same; ++dup)
                        dup->repeated = true;
                }
                it = same;
            }
        }
        std::vector<std::size_t> order;
        order.reserve(ranked.size());
        for (const Ranked& r : ranked)
            if (!r.repeated)
                order.push_back(r.index);
        return order;
    }

    // How many leading bytes the names from `first` on all share.
    std::size_t shared_prefix(std::size_t first) const {
        const std::string_view lead = name_of(members_[first]);
        std::size_t shared = lead.size();
        for (std::size_t i = first + 1; i < members_.size() && shared > 0; ++i) {
            const std::string_view name = name_of(members_[i]);
            const auto limit = static_cast<std::ptrdiff_t>(std::min(shared, name.size()));
            shared = static_cast<std::size_t>(
                std::mismatch(lead.begin(), lead.begin() + limit, name.begin()).first -
                lead.begin());
        }
        return shared;
    }
};

} // namespace

Result<CanonicalText> canonical_text(std::string_view text, std::string_view taken_out) {
    try {
        return CanonicalWriter(text, taken_out).document();
    } catch (const std::bad_alloc&) {
        return fail("out of memory while parsing JSON");
    }
}

} // namespace vxr::json
