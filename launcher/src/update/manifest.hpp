#pragma once
// The update server's release description ("manifest.json") and the record of the last
// applied release ("version.json"), plus the rules that map a file key into the
// installation directory and onto the update server.

#include <chrono>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result.hpp"

namespace vxr::update {

struct FileInfo {
    std::string hash; // SHA-256, 64 lowercase hex digits
    std::uint64_t size = 0;
    bool compressed = false;
    std::optional<std::string> archive;
    std::optional<std::string> platform; // absent: every platform; only "linux" is ours
    // The file's chunk list in the update server's chunk store, when the publisher made one:
    // its SHA-256 and size. Either both are given or neither.
    std::optional<std::string> chunk_list;
    std::optional<std::uint64_t> chunk_list_size;

    bool operator==(const FileInfo&) const = default;
};

struct Manifest {
    std::string version;
    std::string build_time;
    std::optional<std::string> base_url;
    std::unordered_map<std::string, FileInfo> files;
    std::vector<std::string> deleted_files;
    std::optional<std::string> update_message;
    // When the publisher stops vouching for the release (RFC 3339, as `build_time`): a server
    // that keeps serving it after that is refused, so players learn that updates stopped.
    std::optional<std::string> expires;

    bool operator==(const Manifest&) const = default;
};

// One JSON document, only whitespace after it. Members not listed above are ignored; a
// member of Manifest or FileInfo given twice is an error, a repeated key inside `files`
// replaces the earlier entry. Errors read e.g. "missing field `hash` at line 7 column 5".
Result<Manifest> parse_manifest(std::string_view bytes);

// parse_manifest for bytes that have just been read whole as JSON (verify_manifest has), so
// they are not read once more only to be checked. Given any other bytes it still fails
// rather than misreads, but a record error may then be named before a later JSON error.
Result<Manifest> parse_checked_manifest(std::string_view json);

// The written form of version.json: two-space indentation, members in declaration order,
// null for absent optional strings, no final newline. A file's chunk list and the expiry are
// written only when given, so a release without them is recorded as it always was.
std::string manifest_to_json_pretty(const Manifest& manifest);

// A `build_time` as a point in time: RFC 3339, "2026-01-02T03:04:05Z", with an optional
// fraction of a second and a "Z" or a "+HH:MM" / "-HH:MM" offset. Anything else is not a
// time the launcher can compare.
struct ReleaseTime {
    std::int64_t seconds = 0; // since 1970-01-01T00:00:00Z
    std::int64_t nanoseconds = 0;
    auto operator<=>(const ReleaseTime&) const = default;
};
std::optional<ReleaseTime> parse_release_time(std::string_view text);

// Whether a verified manifest may replace what version.json records: it must not be older.
// A record without a readable time accepts any release; a release without a readable time
// is accepted only over such a record, since it cannot be shown to be newer.
bool is_not_older(const Manifest& offered, std::optional<std::string_view> installed_build_time);

// Why a verified manifest may not be used at `now`, if it may not: its expiry has passed, or
// it names one that is not a time (a release that cannot be shown fresh is not).
std::optional<std::string> expiry_refusal(const Manifest& offered,
                                          std::chrono::system_clock::time_point now);

// A point in time as RFC 3339 in UTC to the second, "2026-01-02T03:04:05Z".
std::string utc_text(std::chrono::system_clock::time_point when);

// The installation directory joined with the key exactly as written.
std::filesystem::path local_path(const std::filesystem::path& install_dir, std::string_view key);

// Backslashes become forward slashes, then one leading "packed/" is dropped.
std::string download_path(std::string_view key);

// The launcher's own executable: a key whose last name (after a "/" or a "\\", as in the
// download path) is exactly "vxr-launcher". It becomes "vxr-launcher" in the installation
// directory, whatever folder the key names.
bool is_launcher_entry(std::string_view key);

// False for keys that would leave (or name) the installation directory: absolute paths,
// any ".." component (backslash counts as a separator too, since the download path turns
// it into one), keys with no file name component at all, and keys holding a NUL (the
// system would cut the path there). Such keys are ignored everywhere.
bool key_stays_inside(std::string_view key);

// Whether a key names one of the launcher's own files (own_names.hpp): a name of kOwnNames at
// the top of the installation, in any spelling the system reads as that file ("./keys.json",
// "keys.json/"), or a partial file's name in any folder. Such keys are refused everywhere:
// as files they would overwrite the launcher's records, as deleted entries remove them.
bool names_own_file(std::string_view key);
inline constexpr std::string_view kOwnFileReason = "it names a file the launcher keeps for itself";

// Whether an entry of `deleted_files` may be removed: it stays inside the installation and
// names none of the launcher's own files.
bool may_retire(std::string_view key);

// Entries without a platform, or for "linux", are ours.
bool belongs_here(const FileInfo& info);

// The system's limits on the names below an installation directory.
struct NameLimits {
    std::size_t name_bytes = NAME_MAX;     // one name between slashes
    std::size_t path_bytes = PATH_MAX - 1; // the directory, a "/" and the key
};

// A key of `files` that no installation can hold, and why.
struct RefusedKey {
    std::string key;
    std::string why;
};

// The keys of this platform's entries that cannot name a file of their own below an
// installation directory of `install_dir_bytes` bytes, sorted by key: keys that leave it, keys
// that name one of the launcher's own files, keys in any but their one plain spelling (an empty
// name, a trailing "/", a "." name, any of which would name a file that another spelling names too,
// or that the packed sweep would not know as the key's), names or paths beyond `limits`, and a file
// that another key needs as a folder, together with that key. A launcher entry names no file at its
// key, so only the first rule applies to it. Refused keys are never planned, fetched or verified,
// so none of them fails or is fetched again at every start.
std::vector<RefusedKey> refused_keys(const Manifest& manifest, std::size_t install_dir_bytes,
                                     const NameLimits& limits);

} // namespace vxr::update
