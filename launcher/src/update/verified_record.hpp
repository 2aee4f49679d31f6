#pragma once
// The record of what the launcher verified: for each file it hashed or wrote, the manifest
// key, the digest and the identity the file had then (device, inode, size, modification and
// change time). A start trusts a file whose identity is still the recorded one instead of
// reading it again, so that a start costs what changed, not what is installed.
//
// What a change leaves behind: writing moves the modification and change times, truncating
// the size, replacing the file the inode, changing its mode or putting its modification time
// back the change time, which no user can set. The one blind spot is a change within the
// file system's timestamp granularity of the moment the file was looked at; as in git's
// index, an entry whose change time is not safely older than the record is not trusted.
//
// Written form, little-endian: the magic "VXRVERIF", the format version (u32), the number of
// entries (u32), the installation directory's device and inode (u64 each) and the moment the
// record was written (i64, nanoseconds since the epoch); then the entries as one zstd frame,
// in key order, each the key's length (u16) and bytes, the digest (32 bytes), device, inode,
// size, modification and change time (8 bytes each); last the SHA-256 of everything before
// it, so that a torn, truncated or foreign record is known for what it is.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/beneath.hpp"
#include "platform/result.hpp"
#include "transfer/digest.hpp"

namespace vxr::update {

// A change this close to the record's writing may share its timestamp with the moment the
// file was looked at (coarse kernel clocks, file systems that keep seconds).
inline constexpr std::int64_t kRacyMarginNs = 2'000'000'000;

// 100,000 entries take about 5 MB, mostly their digests.
inline constexpr std::size_t kMaxVerifiedRecordBytes = std::size_t{64} << 20;

struct VerifiedFile {
    transfer::Sha256Digest digest{};
    platform::FileIdentity identity;

    bool operator==(const VerifiedFile&) const = default;
};

struct VerifiedRecord {
    // The installation directory it describes: a copied or restored one is another.
    std::uint64_t dir_device = 0;
    std::uint64_t dir_inode = 0;
    std::int64_t written_ns = 0;
    std::unordered_map<std::string, VerifiedFile> files;

    bool operator==(const VerifiedRecord&) const = default;
};

std::string encode_verified_record(const VerifiedRecord& record);
// Errors say what is wrong in a few words ("checksum mismatch", "truncated entry 3").
Result<VerifiedRecord> decode_verified_record(std::string_view bytes);

// The record of `install_dir`. None is an empty record; one that cannot be trusted is an
// empty record and one line that says every installed file is hashed.
struct LoadedRecord {
    VerifiedRecord record;
    bool sound = false; // read whole and of this installation
};
LoadedRecord load_verified_record(const std::filesystem::path& install_dir);

// Writes `files` as the record of `install_dir`, stamped with the present moment, durably and
// without following a link. Whoever calls it has made the files' bytes durable first.
Result<Unit> save_verified_record(const std::filesystem::path& install_dir,
                                  std::unordered_map<std::string, VerifiedFile> files);

// The identity under which the record vouches that the file of `key` holds `hash`: none when
// it records another digest or the file changed too close to the record's writing.
std::optional<platform::FileIdentity>
trusted_identity(const VerifiedRecord& record, const std::string& key, std::string_view hash);

} // namespace vxr::update
