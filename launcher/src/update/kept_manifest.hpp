#pragma once
// The signed manifest of the installed release, kept in the installation with what the
// server said identifies it (ETag, Last-Modified), so that the next start can ask "has it
// changed?" instead of fetching megabytes that change once a release. Keeping it adds no
// trust: a kept copy is judged exactly as a manifest just fetched (signature, expiry, key
// chain, rollback floor), and one that cannot be read back whole is dropped.
//
// Two files at the top of the installation: release-manifest.json holds the bytes exactly as
// the server sent them; release-manifest.validators is a small text record of the address
// that sent them, its validators, its Content-Type and the bytes' size and SHA-256, written
// after them, so that a pair torn by a crash reads as damaged, never as another release's.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http.hpp"
#include "platform/result.hpp"

namespace vxr::update {

// What a server said identifies the manifest it sent, and where it said it.
struct ManifestValidators {
    std::string url; // the manifest's address: its validators mean nothing to another server
    std::optional<std::string> etag;
    std::optional<std::string> last_modified;
    // The body is decoded as its Content-Type says, kept or just fetched alike.
    std::optional<std::string> content_type;

    bool operator==(const ManifestValidators&) const = default;
};

struct KeptManifest {
    ManifestValidators validators;
    std::string bytes; // the body as the server sent it

    bool operator==(const KeptManifest&) const = default;
};

// The validators of a whole answer for `url`, if it gave any that can be kept and sent back
// (visible ASCII, capped): without one there is nothing to ask with.
std::optional<ManifestValidators> validators_of(const platform::HttpResponse& response,
                                                const std::string& url);

// The request headers that ask `url` whether `validators` still name its manifest: none
// unless they came from that very address.
std::vector<platform::Header> conditional_headers(const ManifestValidators& validators,
                                                  std::string_view url);

// The record's text, and the record read back (an error says what is wrong with it).
std::string validators_record(const ManifestValidators& validators, std::string_view bytes);
struct ValidatorsRecord {
    ManifestValidators validators;
    std::size_t size = 0;
    std::string sha256;
};
Result<ValidatorsRecord> parse_validators_record(std::string_view text);

// The kept validators, read without following links. None when nothing is kept; an error
// when the record is there but damaged.
Result<std::optional<ValidatorsRecord>>
read_kept_validators(const std::filesystem::path& install_dir);

// The kept bytes, read without following links, capped, and checked against `record`.
Result<KeptManifest> read_kept_manifest(const std::filesystem::path& install_dir,
                                        const ValidatorsRecord& record, std::size_t cap);

// Keeps `kept` durably, the bytes first; a copy already kept is left alone. A copy that
// could not be written is dropped, so what is kept always names the release recorded.
Result<Unit> keep_manifest(const std::filesystem::path& install_dir, const KeptManifest& kept);

// Removes the kept copy and its record, without following links (an empty folder at either
// name goes too, so the next copy can take its place).
void drop_kept_manifest(const std::filesystem::path& install_dir);

} // namespace vxr::update
