#include "transfer/chunker.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "transfer/digest.hpp"

namespace vxr::transfer {

namespace {

// The gear table: 256 fixed pseudo-random words. It is part of the chunk format: a launcher
// with another table would find none of the publisher's chunks in the installed files.
// Made by SplitMix64 from a fixed seed, so it is written down once, here, and cannot drift.
constexpr std::array<std::uint64_t, 256> make_gear_table() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x5658525f43444331ULL; // "VXR_CDC1"
    for (auto& word : table) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return table;
}
constexpr auto kGear = make_gear_table();

// Files are read in blocks this large: a few chunks at a time.
constexpr std::size_t kCutBlockBytes = std::size_t{1} << 20;

} // namespace

ChunkCutter::ChunkCutter(ChunkSizes sizes) : sizes_(sizes) {
    // The hash shifts left, so its high bits depend on the most bytes: the test reads those.
    // A hash below 2^64 / gap has the chance 1 / gap at each byte.
    const std::uint64_t gap = std::max<std::uint64_t>(1, sizes.average - sizes.min);
    cut_below_ = (std::uint64_t{1} << 32) / gap << 32;
}

ChunkCutter::Step ChunkCutter::feed(std::span<const unsigned char> data) {
    const std::size_t n = data.size();
    std::size_t i = 0;
    // No cut before the minimum: those bytes are not even hashed.
    if (in_chunk_ < sizes_.min) {
        const std::size_t skip = std::min<std::size_t>(sizes_.min - in_chunk_, n);
        i = skip;
        in_chunk_ += skip;
        if (in_chunk_ < sizes_.min)
            return {n, false};
    }
    // The loop's bound is worked out first, so the byte loop tests only the hash.
    const std::size_t end = i + std::min<std::size_t>(n - i, sizes_.max - in_chunk_);
    const std::size_t first = i;
    std::uint64_t h = hash_;
    for (; i < end; ++i) {
        h = (h << 1) + kGear[data[i]];
        if (h < cut_below_) {
            in_chunk_ = 0;
            hash_ = 0;
            return {i + 1, true};
        }
    }
    in_chunk_ += i - first;
    if (in_chunk_ >= sizes_.max) {
        in_chunk_ = 0;
        hash_ = 0;
        return {i, true};
    }
    hash_ = h;
    return {n, false};
}

Result<Unit> cut_chunks(const BlockReader& read,
                        const std::function<void(const ChunkSpan&)>& on_chunk,
                        const std::function<void(std::span<const unsigned char>)>& on_bytes,
                        ChunkSizes sizes) {
    ChunkCutter cutter(sizes);
    Sha256 chunk_hash;
    std::vector<unsigned char> block(kCutBlockBytes);
    std::uint64_t offset = 0;   // where the chunk being cut starts
    std::uint64_t in_chunk = 0; // its bytes so far
    auto end_chunk = [&] {
        ChunkSpan span{offset, static_cast<std::uint32_t>(in_chunk), chunk_hash.finish()};
        on_chunk(span);
        offset += in_chunk;
        in_chunk = 0;
    };
    for (;;) {
        const std::size_t got = TRY(read(block));
        if (got == 0)
            break;
        std::span<const unsigned char> rest(block.data(), got);
        if (on_bytes)
            on_bytes(rest);
        while (!rest.empty()) {
            const auto step = cutter.feed(rest);
            chunk_hash.update(rest.data(), step.taken);
            in_chunk += step.taken;
            rest = rest.subspan(step.taken);
            if (step.cut)
                end_chunk();
        }
    }
    if (in_chunk > 0)
        end_chunk();
    return Unit{};
}

namespace {

BlockReader reader_of(int fd) {
    return [fd](std::span<unsigned char> into) -> Result<std::size_t> {
        for (;;) {
            const ssize_t got = ::read(fd, into.data(), into.size());
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                return fail(std::strerror(errno));
        }
    };
}

} // namespace

Result<std::vector<ChunkSpan>> file_chunks(int fd, ChunkSizes sizes) {
    std::vector<ChunkSpan> chunks;
    TRY(cut_chunks(
        reader_of(fd), [&](const ChunkSpan& chunk) { chunks.push_back(chunk); }, {}, sizes));
    return chunks;
}

Result<CutFile> cut_file(int fd, ChunkSizes sizes) {
    CutFile out;
    Sha256 whole;
    TRY(cut_chunks(
        reader_of(fd), [&](const ChunkSpan& chunk) { out.chunks.push_back(chunk); },
        [&](std::span<const unsigned char> bytes) { whole.update(bytes.data(), bytes.size()); },
        sizes));
    out.digest = whole.finish_hex();
    return out;
}

} // namespace vxr::transfer
