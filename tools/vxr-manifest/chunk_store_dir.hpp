#pragma once
// The chunk store as the publisher keeps it on disk, served as {base}/chunks/ beside
// {base}/files/: every chunk of the large files once, as STORE/<chunk_object_name>, and each
// such file's chunk list the same way, named by the SHA-256 of its bytes. Objects are only
// ever added under their final name whole (written beside it, then renamed), so the folder
// can be served while a build adds to it.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "transfer/digest.hpp"
#include "update/manifest.hpp"

namespace vxr::manifest_tool {

// Smaller files are fetched whole: for them a chunk list and a request per chunk would cost
// more than a patch saves.
inline constexpr std::uint64_t kDefaultChunkThreshold = std::uint64_t{1} << 20;

// A chunk is compressed once and fetched by every player, so a slow, strong level pays.
inline constexpr int kDefaultZstdLevel = 19;

// One build's writer. It remembers the objects it has found or written, so a chunk met
// again (repeated content, or a file shared by two keys) is looked up once.
struct StoreWriter {
    std::filesystem::path root;
    int zstd_level = kDefaultZstdLevel;
    std::map<transfer::Sha256Digest, std::uint32_t> stored_sizes;
};

// The store at `root`, created if it is missing.
Result<StoreWriter> open_store(const std::filesystem::path& root, int zstd_level);

// What a chunked file puts into its manifest entry.
struct ChunkedFile {
    std::string hash; // of the whole file
    std::uint64_t size = 0;
    std::string list_hash;
    std::uint64_t list_size = 0;
};

// Reads `file` once: the digest of the whole, its chunks stored (those the store lacks), and
// then its chunk list. The list is stored last, so a list in the store always has its chunks.
Result<ChunkedFile> store_file(StoreWriter& store, const std::filesystem::path& file);

struct NamedManifest {
    std::string name; // for the error texts: the file it was read from
    update::Manifest manifest;
};

struct Collected {
    std::uint64_t kept = 0;
    std::uint64_t removed = 0;
    std::uint64_t removed_bytes = 0;
};

// Deletes every object of the store (the files in its two-hex-digit folders, stray temporary
// files among them) that no chunk list of `manifests` names and that is no such list. Every
// list is read and checked against its manifest first: one missing or wrong deletes nothing.
Result<Collected> collect_store(const std::filesystem::path& root,
                                const std::vector<NamedManifest>& manifests);

} // namespace vxr::manifest_tool
