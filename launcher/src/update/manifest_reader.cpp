// Reading the manifest record straight from the text into Manifest, with no tree between:
// a manifest of many files costs the record and little more.

#include <array>
#include <initializer_list>

#include <fmt/format.h>

#include "update/manifest.hpp"
#include "json/json_reader.hpp"
#include "json/json_spelling.hpp"

namespace vxr::update {
namespace {

using Kind = json::JsonValue::Kind;

// Fewer text bytes than a real entry of "files" takes: its key, a 64-digit hash and a size.
constexpr std::size_t kMinEntryBytes = 64;

// A value about to be read: its kind, and where it starts for the error texts.
struct Start {
    Kind kind;
    std::size_t at;
};

// How a number that does not fit is described, e.g. "integer `5`".
std::string describe_number(std::string_view literal) {
    auto number = json::json_number(literal);
    if (number && number->kind == json::JsonNumber::Kind::Double)
        return fmt::format("floating point `{}`", json::format_double(number->d));
    return fmt::format("integer `{}`", literal);
}

// The value of a digits-only literal below 10^19, which always fits; nullopt for any other.
std::optional<std::uint64_t> small_unsigned(std::string_view literal) {
    if (literal.empty() || literal.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : literal) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Which members of a record were seen, so a repeat is refused and a gap named.
template <std::size_t N> class Fields {
  public:
    explicit Fields(const std::array<std::string_view, N>& names) : names_(names) {}

    // Index of a known member, -1 for one the record ignores; fails on a repeat.
    Result<int> see(std::string_view name, std::string_view text, std::size_t name_end) {
        for (std::size_t i = 0; i < N; ++i) {
            if (names_[i] != name)
                continue;
            if (seen_[i])
                return fail(fmt::format("duplicate field `{}`{}", name,
                                        at(json::json_position(text, name_end))));
            seen_[i] = true;
            return static_cast<int>(i);
        }
        return -1;
    }

    Result<Unit> require(std::initializer_list<int> required, std::string_view text,
                         std::size_t object_end) const {
        for (int i : required)
            if (!seen_[static_cast<std::size_t>(i)])
                return fail(fmt::format("missing field `{}`{}", names_[static_cast<std::size_t>(i)],
                                        at(json::json_position(text, object_end))));
        return Unit{};
    }

  private:
    const std::array<std::string_view, N>& names_;
    std::array<bool, N> seen_{};
};

constexpr std::array<std::string_view, 7> kFileInfoFields{
    "hash", "size", "compressed", "archive", "platform", "chunk_list", "chunk_list_size"};
constexpr std::array<std::string_view, 7> kManifestFields{
    "version", "build_time", "base_url", "files", "deleted_files", "update_message", "expires"};

// Reads the record in document order and stops at its first error. The text has been read
// whole as JSON before, so no JSON error further on could have taken precedence.
class RecordReader {
  public:
    explicit RecordReader(std::string_view text) : r_(text) {}

    Result<Manifest> manifest() {
        const Start v = TRY(start());
        if (v.kind != Kind::Object)
            return invalid_type(v, "struct Manifest");
        enum { Version, BuildTime, BaseUrl, Files, DeletedFiles, UpdateMessage, Expires };
        Fields fields(kManifestFields);
        Manifest manifest;
        if (TRY(r_.enter_object(0))) {
            do {
                const json::JsonString name = TRY(r_.member_name());
                switch (TRY(fields.see(name_of(name), r_.text(), end_of(name)))) {
                case Version: manifest.version = TRY(as_string(TRY(start()))); break;
                case BuildTime: manifest.build_time = TRY(as_string(TRY(start()))); break;
                case BaseUrl: manifest.base_url = TRY(as_optional_string(TRY(start()))); break;
                case Files: TRY(files(manifest)); break;
                case DeletedFiles: TRY(deleted_files(manifest)); break;
                case UpdateMessage:
                    manifest.update_message = TRY(as_optional_string(TRY(start())));
                    break;
                case Expires: manifest.expires = TRY(as_optional_string(TRY(start()))); break;
                default: TRY(r_.skip_value(1)); break;
                }
            } while (TRY(r_.next_member()));
        }
        TRY(fields.require({Version, BuildTime, Files}, r_.text(), r_.offset() - 1));
        TRY(r_.end_document());
        return manifest;
    }

  private:
    json::JsonReader r_;
    std::string name_buffer_;

    Result<Start> start() {
        const std::size_t at = r_.offset();
        return Start{TRY(r_.begin_value()), at};
    }

    // A member name as compared with the record's names; an escaped one is decoded first.
    std::string_view name_of(const json::JsonString& name) {
        if (!name.escaped)
            return name.raw;
        name_buffer_ = json::decoded(name);
        return name_buffer_;
    }
    std::size_t end_of(const json::JsonString& s) const {
        return r_.offset_of(s.raw.data() + s.raw.size());
    }

    // "invalid type: {what the value is}, expected {expected}", at the value's start.
    std::unexpected<std::string> invalid_type(Start v, std::string_view expected) {
        auto what = describe(v);
        if (!what)
            return std::unexpected<std::string>(std::move(what).error());
        return std::unexpected<std::string>(fmt::format("invalid type: {}, expected {}{}", *what,
                                                        expected,
                                                        at(json::json_position(r_.text(), v.at))));
    }

    Result<std::string> describe(Start v) {
        switch (v.kind) {
        case Kind::Null: return std::string("null");
        case Kind::Boolean: return fmt::format("boolean `{}`", TRY(r_.read_boolean()));
        case Kind::Number: return describe_number(TRY(r_.read_number()));
        case Kind::String: {
            std::string quoted = "string ";
            json::append_json_string(quoted, json::decoded(TRY(r_.read_string())));
            return quoted;
        }
        case Kind::Array: return std::string("sequence");
        case Kind::Object: return std::string("map");
        }
        return std::string("value");
    }

    Result<std::string> as_string(Start v) {
        if (v.kind != Kind::String)
            return invalid_type(v, "a string");
        return json::decoded(TRY(r_.read_string()));
    }

    Result<std::optional<std::string>> as_optional_string(Start v) {
        if (v.kind == Kind::Null) {
            TRY(r_.read_null());
            return std::optional<std::string>();
        }
        return std::optional<std::string>(TRY(as_string(v)));
    }

    Result<bool> as_bool(Start v) {
        if (v.kind != Kind::Boolean)
            return invalid_type(v, "a boolean");
        return r_.read_boolean();
    }

    Result<std::uint64_t> as_u64(Start v) {
        if (v.kind != Kind::Number)
            return invalid_type(v, "u64");
        const std::string_view literal = TRY(r_.read_number());
        if (auto small = small_unsigned(literal))
            return *small;
        const json::JsonNumber number = TRY(json::json_number(literal));
        const std::string where = at(json::json_position(r_.text(), v.at));
        switch (number.kind) {
        case json::JsonNumber::Kind::Unsigned: return number.u;
        case json::JsonNumber::Kind::Signed:
            return fail(fmt::format("invalid value: integer `{}`, expected u64{}", literal, where));
        case json::JsonNumber::Kind::Double: break;
        }
        return fail(
            fmt::format("invalid type: {}, expected u64{}", describe_number(literal), where));
    }

    Result<Unit> files(Manifest& manifest) {
        const Start v = TRY(start());
        if (v.kind != Kind::Object)
            return invalid_type(v, "a map");
        // Room for as many entries as the rest of the text could hold, so the map is not
        // rehashed again and again as it grows.
        manifest.files.reserve((r_.text().size() - v.at) / kMinEntryBytes);
        if (TRY(r_.enter_object(1))) {
            do {
                std::string key = json::decoded(TRY(r_.member_name()));
                // A repeated key replaces the earlier entry.
                manifest.files.insert_or_assign(std::move(key), TRY(file_info()));
            } while (TRY(r_.next_member()));
        }
        return Unit{};
    }

    Result<FileInfo> file_info() {
        constexpr std::size_t depth = 2; // inside the manifest and its "files"
        const Start v = TRY(start());
        if (v.kind != Kind::Object)
            return invalid_type(v, "struct FileInfo");
        enum { Hash, Size, Compressed, Archive, Platform, ChunkList, ChunkListSize };
        Fields fields(kFileInfoFields);
        FileInfo info;
        if (TRY(r_.enter_object(depth))) {
            do {
                const json::JsonString name = TRY(r_.member_name());
                switch (TRY(fields.see(name_of(name), r_.text(), end_of(name)))) {
                case Hash: info.hash = TRY(as_string(TRY(start()))); break;
                case Size: info.size = TRY(as_u64(TRY(start()))); break;
                case Compressed: info.compressed = TRY(as_bool(TRY(start()))); break;
                case Archive: info.archive = TRY(as_optional_string(TRY(start()))); break;
                case Platform: info.platform = TRY(as_optional_string(TRY(start()))); break;
                case ChunkList: info.chunk_list = TRY(as_string(TRY(start()))); break;
                case ChunkListSize: info.chunk_list_size = TRY(as_u64(TRY(start()))); break;
                default: TRY(r_.skip_value(depth + 1)); break;
                }
            } while (TRY(r_.next_member()));
        }
        TRY(fields.require({Hash, Size}, r_.text(), r_.offset() - 1));
        // A chunk list is named by both members or by neither.
        if (info.chunk_list)
            TRY(fields.require({ChunkListSize}, r_.text(), r_.offset() - 1));
        if (info.chunk_list_size)
            TRY(fields.require({ChunkList}, r_.text(), r_.offset() - 1));
        return info;
    }

    Result<Unit> deleted_files(Manifest& manifest) {
        const Start v = TRY(start());
        if (v.kind != Kind::Array)
            return invalid_type(v, "a sequence");
        if (TRY(r_.enter_array(1))) {
            do {
                manifest.deleted_files.push_back(TRY(as_string(TRY(start()))));
            } while (TRY(r_.next_item()));
        }
        return Unit{};
    }
};

} // namespace

Result<Manifest> parse_checked_manifest(std::string_view json) {
    try {
        return RecordReader(json).manifest();
    } catch (const std::bad_alloc&) {
        return fail("out of memory while parsing the manifest");
    }
}

Result<Manifest> parse_manifest(std::string_view bytes) {
    // The whole text is read as JSON first, so that a JSON error anywhere is reported
    // before any record error, as it would be by a reader that builds the tree first.
    json::JsonReader json(bytes);
    TRY(json.skip_value(0));
    TRY(json.end_document());
    return parse_checked_manifest(bytes);
}

} // namespace vxr::update
