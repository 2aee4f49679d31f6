#pragma once
// The chunk store beside the whole files on the update server: every chunk once, named by
// the SHA-256 of its bytes and kept compressed with zstd when that saves bytes, and for
// every chunked file a chunk list that gives its chunks in order. The manifest names a
// file's chunk list by digest and size, so its signature covers every byte through
// digests.
//
// A chunk list is binary, little-endian: the header
//   "VXRCHUNK"  u32 format (1)  u32 min, average, max chunk size  u64 file size  u64 count
// and `count` entries of
//   32-byte SHA-256 of the chunk's bytes  u32 size  u32 stored size
// A stored size below the size means the object is one zstd frame; equal means the bytes as
// they are. Nothing else is a chunk list.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "transfer/chunker.hpp"
#include "transfer/digest.hpp"

namespace vxr::transfer {

struct ChunkEntry {
    Sha256Digest digest{};
    std::uint32_t size = 0;
    std::uint32_t stored_size = 0;

    bool compressed() const { return stored_size < size; }
    bool operator==(const ChunkEntry&) const = default;
};

struct ChunkList {
    ChunkSizes sizes;
    std::uint64_t file_size = 0;
    std::vector<ChunkEntry> chunks;

    bool operator==(const ChunkList&) const = default;
};

inline constexpr std::size_t kChunkListHeaderBytes = 40;
inline constexpr std::size_t kChunkListEntryBytes = 40;

// The most a chunk list may hold, whatever the manifest says: the list of a 100 GiB file. A
// launcher fetches no longer list (the file comes whole), so a publisher offers none.
inline constexpr std::uint64_t kMaxChunkListBytes = std::uint64_t{64} * 1024 * 1024;

// Whether a launcher fetches a chunk list of `list_bytes` bytes.
constexpr bool chunk_list_fits(std::uint64_t list_bytes) {
    return list_bytes <= kMaxChunkListBytes;
}

// A list for a file of `file_size` bytes, cut with the sizes this launcher cuts with. The
// error says what is wrong, e.g. "chunk 7 is stored in more bytes than it holds".
Result<ChunkList> parse_chunk_list(std::string_view bytes, std::uint64_t file_size);
std::string chunk_list_bytes(const ChunkList& list);

// The name of an object in the store, below its root: "ab/abcd…", the digest's first two
// hex digits naming one of 256 folders, so no folder holds too many names.
std::string chunk_object_name(const Sha256Digest& digest);

// One chunk as the store keeps it: a zstd frame when that is smaller, else empty (the
// chunk is stored as it is).
Result<std::string> compress_chunk(std::span<const unsigned char> bytes, int level);

// A stored chunk back to its `entry.size` bytes in `out`, checked against its digest. A frame
// that would inflate past the size stops there: the size is the cap.
Result<Unit> expand_chunk(std::string_view stored, const ChunkEntry& entry, std::string& out);

} // namespace vxr::transfer
