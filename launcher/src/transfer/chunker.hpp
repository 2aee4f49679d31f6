#pragma once
// Content-defined chunking: a file is cut where a rolling hash of its last bytes meets a
// condition, so an edit moves only the cuts near it and the chunks elsewhere stay the same
// bytes under the same digests. The publisher and the launcher cut with the same
// parameters and the same table, so a chunk the publisher stored is found again in the
// installed files by cutting them.
//
// The hash is a gear hash, as in FastCDC (one table look-up, one shift and one add per byte;
// no cut is sought before the minimum size), with one condition at every length. FastCDC's
// normalised chunking (a harder condition below the average, an easier one above) narrows the
// spread of sizes, but it ties each cut to where its chunk began, so cuts take longer to fall
// back into step after an edit: measured on packs with scattered edits, it fetched a fifth
// more bytes per patch.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "transfer/digest.hpp"

namespace vxr::transfer {

// Sizes chosen by measurement on pack files with scattered edits: smaller chunks find more
// of an edited file but cost more requests and a longer chunk list; larger ones fetch more
// unchanged bytes around each edit. The average is the real one: the condition is met
// `average - min` bytes past the minimum on average (less what the maximum cuts short).
struct ChunkSizes {
    std::uint32_t min = 16 * 1024;
    std::uint32_t average = 64 * 1024;
    std::uint32_t max = 256 * 1024;

    bool operator==(const ChunkSizes&) const = default;
};
inline constexpr ChunkSizes kChunkSizes{};

// Feeds a stream through the cut condition. Each call takes bytes until a cut or the end of
// what it was given; the bytes it took belong to the chunk being cut.
class ChunkCutter {
  public:
    explicit ChunkCutter(ChunkSizes sizes = kChunkSizes);

    struct Step {
        std::size_t taken = 0; // bytes of `data` that belong to the current chunk
        bool cut = false;      // the current chunk ends after them
    };
    Step feed(std::span<const unsigned char> data);
    // Bytes taken into the chunk not yet cut.
    std::size_t pending() const { return in_chunk_; }

  private:
    std::uint64_t cut_below_; // a cut follows a byte after which the hash is below this
    ChunkSizes sizes_;
    std::uint64_t hash_ = 0;
    std::size_t in_chunk_ = 0;
};

// Where one chunk of a file sits and what it holds.
struct ChunkSpan {
    std::uint64_t offset = 0;
    std::uint32_t size = 0;
    Sha256Digest digest{};
};

// Cuts what `read` produces into chunks while it is read once: every chunk's digest goes to
// `on_chunk`, every block of bytes to `on_bytes` (for a hash of the whole, say). `read` fills
// the buffer it is given and returns how many bytes it put there, 0 at the end.
using BlockReader = std::function<Result<std::size_t>(std::span<unsigned char>)>;
Result<Unit> cut_chunks(const BlockReader& read,
                        const std::function<void(const ChunkSpan&)>& on_chunk,
                        const std::function<void(std::span<const unsigned char>)>& on_bytes = {},
                        ChunkSizes sizes = kChunkSizes);

// The chunks of an open file, read from its current position to its end.
Result<std::vector<ChunkSpan>> file_chunks(int fd, ChunkSizes sizes = kChunkSizes);

// The same together with the digest of the whole (lowercase hex), so a file both hashed and
// cut is read only once.
struct CutFile {
    std::string digest;
    std::vector<ChunkSpan> chunks;
};
Result<CutFile> cut_file(int fd, ChunkSizes sizes = kChunkSizes);

} // namespace vxr::transfer
