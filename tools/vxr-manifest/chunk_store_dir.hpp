#pragma once
// The chunk store as the publisher keeps it on disk, served as {base}/chunks/ beside
// {base}/files/: every chunk of the large files once, as STORE/<chunk_object_name>, and each
// such file's chunk list the same way, named by the SHA-256 of its bytes. Objects are only
// ever added under their final name whole (written beside it, then renamed), so the folder
// can be served while a build adds to it. They are flushed together once at the end of the
// build, before the manifest that names them is printed; a build that stopped before that
// leaves a mark, and the next build trusts no object it finds before checking its bytes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/durable_file.hpp"
#include "platform/result.hpp"
#include "transfer/digest.hpp"
#include "update/manifest.hpp"

namespace vxr::manifest_tool {

// Smaller files are fetched whole unless compression saves a tenth of them: for them a
// chunk list and a request per chunk would cost more than a patch saves.
inline constexpr std::uint64_t kDefaultChunkThreshold = std::uint64_t{1} << 20;
// Below this even a well compressed file saves less than the extra request costs.
inline constexpr std::uint64_t kMinCompressedFile = std::uint64_t{64} << 10;

// A chunk is compressed once and fetched by every player, so a slow, strong level pays.
inline constexpr int kDefaultZstdLevel = 19;

// One build's writer. It remembers the objects it has found or written, so a chunk met
// again (repeated content, or a file shared by two keys) is looked up once.
struct StoreWriter {
    std::filesystem::path root;
    int zstd_level = kDefaultZstdLevel;
    std::map<transfer::Sha256Digest, std::uint32_t> stored_sizes;
    // Set when an earlier build stopped before its flush: objects found are read and checked.
    bool check_found = false;
    std::unique_ptr<platform::DurableBatch> written = std::make_unique<platform::DurableBatch>();
};

// The store at `root`, created if it is missing, marked as being written to.
Result<StoreWriter> open_store(const std::filesystem::path& root, int zstd_level);

// Flushes every object written and lifts the mark: after it, the store holds every object
// the build's entries name, whatever happens to the machine.
Result<Unit> close_store(StoreWriter& store);

// Whether `file` shrinks by a tenth or more when compressed: a file below the threshold is
// given a chunk list for that alone.
Result<bool> worth_compressing(const std::filesystem::path& file);

// What a chunked file puts into its manifest entry.
struct ChunkedFile {
    std::string hash; // of the whole file
    std::uint64_t size = 0;
    // Nothing when the list would be longer than a launcher fetches: the file is offered whole.
    std::optional<std::string> list_hash;
    std::uint64_t list_size = 0;
};

// Reads `file` once: the digest of the whole, its chunks stored (those the store lacks), and
// then its chunk list. The list is stored last, so a list in the store always has its chunks;
// a list past transfer::kMaxChunkListBytes is not stored at all.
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
