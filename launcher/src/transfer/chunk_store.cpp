/*
 * Turns chunk lists into their binary form and back, and single chunks into their stored form and
 * back. Writing and parsing walk the fields in the same order, so a change on one side needs the
 * same change on the other and in the header's byte constants. Parsing stops at the first rule a
 * list breaks. The entries it yields are what expansion later holds a stored chunk against: stored
 * size first, then inflated size, then digest.
 */
#include "transfer/chunk_store.hpp"

#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <zstd.h>

namespace vxr::transfer {

namespace {

constexpr std::string_view kMagic = "VXRCHUNK";
constexpr std::uint32_t kFormat = 1;

// Shifts instead of copying memory, so the bytes come out the same on any host: 65536 is written
// as 00 00 01 00.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads little-endian words from a span known to be long enough.
struct Cursor {
    std::string_view bytes;
    std::size_t at = 0;

    std::uint64_t take(int width) {
        std::uint64_t v = 0;
        // The cast to unsigned char matters: a negative char would widen with its upper bits set
        // and spoil the higher bytes of the word.
        for (int i = 0; i < width; ++i)
            v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        at += static_cast<std::size_t>(width);
        return v;
    }
    std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
    std::uint64_t u64() { return take(8); }
};

} // namespace

Result<ChunkList> parse_chunk_list(std::string_view bytes, std::uint64_t file_size) {
    // The length test comes first so that the fixed fields read below are in range: 8 + 4 + 12 + 8
    // + 8 = 40 bytes.
    if (bytes.size() < kChunkListHeaderBytes || bytes.substr(0, kMagic.size()) != kMagic)
        return fail("not a chunk list");
    Cursor in{bytes, kMagic.size()};
    if (const std::uint32_t format = in.u32(); format != kFormat)
        return fail(fmt::format("chunk list format {} is not known", format));
    ChunkList list;
    list.sizes.min = in.u32();
    list.sizes.average = in.u32();
    list.sizes.max = in.u32();
    // Past this check the largest size is the launcher's own 256 KiB, not a number the list chose,
    // and it bounds each entry below.
    if (list.sizes != kChunkSizes)
        return fail("chunk list cut with other chunk sizes");
    list.file_size = in.u64();
    if (list.file_size != file_size)
        return fail(
            fmt::format("chunk list describes {} bytes, not {}", list.file_size, file_size));
    const std::uint64_t count = in.u64();
    // Divided rather than multiplied, so no count can overflow the check.
    const std::size_t body = bytes.size() - kChunkListHeaderBytes;
    // With 120 bytes given, the body is 80 and a count of 2 passes; 121 bytes leave a remainder
    // and fail for any count.
    if (body % kChunkListEntryBytes != 0 || body / kChunkListEntryBytes != count)
        return fail("chunk list length does not match its count");
    // The count now equals the entries really present, so a huge number in the header cannot ask
    // for memory here.
    list.chunks.resize(static_cast<std::size_t>(count));
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < list.chunks.size(); ++i) {
        ChunkEntry& entry = list.chunks[i];
        std::memcpy(entry.digest.data(), bytes.data() + in.at, entry.digest.size());
        in.at += entry.digest.size();
        entry.size = in.u32();
        entry.stored_size = in.u32();
        if (entry.size == 0 || entry.size > list.sizes.max)
            return fail(fmt::format("chunk {} is empty or larger than the largest chunk", i));
        if (entry.stored_size == 0)
            return fail(fmt::format("chunk {} is stored in no bytes", i));
        if (entry.stored_size > entry.size)
            return fail(fmt::format("chunk {} is stored in more bytes than it holds", i));
        total += entry.size; // at most 2^32 entries of 2^18 bytes: no overflow
    }
    // An empty file passes with a count of 0, since both sums are then 0.
    if (total != file_size)
        return fail(fmt::format("chunk sizes add up to {} bytes, not {}", total, file_size));
    return list;
}

std::string chunk_list_bytes(const ChunkList& list) {
    std::string out;
    out.reserve(kChunkListHeaderBytes + kChunkListEntryBytes * list.chunks.size());
    out += kMagic;
    put_u32(out, kFormat);
    put_u32(out, list.sizes.min);
    put_u32(out, list.sizes.average);
    put_u32(out, list.sizes.max);
    put_u64(out, list.file_size);
    put_u64(out, list.chunks.size());
    for (const auto& entry : list.chunks) {
        out.append(reinterpret_cast<const char*>(entry.digest.data()), entry.digest.size());
        put_u32(out, entry.size);
        put_u32(out, entry.stored_size);
    }
    return out;
}

std::string chunk_object_name(const Sha256Digest& digest) {
    const std::string hex = digest_hex(digest);
    return hex.substr(0, 2) + "/" + hex;
}

Result<std::string> compress_chunk(std::span<const unsigned char> bytes, int level) {
    // One context per thread, kept: making one per chunk costs as much as compressing a small
    // chunk at the strong levels.
    struct FreeContext {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    };
    // Made once per thread and freed when the thread ends. If creation fails, the null pointer
    // stays, so later calls on that thread fail too.
    thread_local const std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
    if (!context)
        return fail("zstd: out of memory");
    // At this bound the frame has room even for bytes that do not compress.
    std::string frame(ZSTD_compressBound(bytes.size()), '\0');
    const std::size_t made = ZSTD_compressCCtx(context.get(), frame.data(), frame.size(),
                                               bytes.data(), bytes.size(), level);
    if (ZSTD_isError(made))
        return fail(fmt::format("zstd: {}", ZSTD_getErrorName(made)));
    // A tie counts as no gain, because equal sizes in an entry mean plain bytes: 1000 bytes that
    // make a 1000-byte frame are stored as they are, while a 999-byte frame is kept.
    if (made >= bytes.size())
        return std::string();
    frame.resize(made);
    return frame;
}

Result<Unit> expand_chunk(std::string_view stored, const ChunkEntry& entry, std::string& out) {
    if (stored.size() != entry.stored_size)
        return fail(
            fmt::format("{} bytes where the list says {}", stored.size(), entry.stored_size));
    if (!entry.compressed()) {
        out.assign(stored);
    } else {
        out.resize(entry.size);
        // The output room is the chunk's size: a frame that holds more fails here instead of
        // growing anything.
        const std::size_t made =
            ZSTD_decompress(out.data(), out.size(), stored.data(), stored.size());
        if (ZSTD_isError(made))
            return fail(fmt::format("zstd: {}", ZSTD_getErrorName(made)));
        // A frame may also hold less than the room, which zstd does not report as an error.
        if (made != entry.size)
            return fail(
                fmt::format("inflates to {} bytes where the list says {}", made, entry.size));
    }
    // The hash covers the expanded bytes in both branches, not the frame. After a failure `out`
    // may already hold rejected bytes, so use it only on success.
    Sha256 hash;
    hash.update(out);
    if (hash.finish() != entry.digest)
        return fail("hash mismatch");
    return Unit{};
}

} // namespace vxr::transfer
