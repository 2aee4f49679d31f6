#include "chunk_store_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <zstd.h>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "transfer/chunk_store.hpp"
#include "transfer/chunker.hpp"

namespace vxr::manifest_tool {

namespace fs = std::filesystem;
using namespace vxr::transfer;

namespace {

// Objects are public: the folder is served as it is.
constexpr unsigned kObjectMode = 0644;
// Present while a build may have objects that are not flushed yet.
constexpr std::string_view kUnflushedMark = ".build-unfinished";
// Chunks are tried at this level first: what does not shrink there is stored as it is.
constexpr int kProbeLevel = 1;
// Blocks of a file read for the compression probe.
constexpr std::size_t kProbeBlockBytes = std::size_t{1} << 20;
// Chunks compressed together, per thread: enough to keep the threads busy, few enough that
// the bytes held (at most the largest chunk each) stay small.
constexpr std::size_t kBatchPerThread = 4;

std::string os_text(const fs::path& path, int error) {
    return fmt::format("{}: {}", path.string(), std::strerror(error));
}

std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::size_t thread_count() {
    return std::max(1u, std::thread::hardware_concurrency());
}

// The bytes read from a file and not yet handed out as chunks, so each chunk's bytes are at
// hand when the cutter names it.
struct ReadWindow {
    std::string bytes;
    std::uint64_t start = 0; // the file offset of bytes[0]
    std::size_t used = 0;    // bytes at the front already handed out

    void append(std::span<const unsigned char> block) {
        // Once per block, and what stays is less than one chunk.
        bytes.erase(0, used);
        start += used;
        used = 0;
        bytes.append(reinterpret_cast<const char*>(block.data()), block.size());
    }
    std::string_view take(const ChunkSpan& chunk) {
        const auto at = static_cast<std::size_t>(chunk.offset - start);
        used = at + chunk.size;
        return std::string_view(bytes).substr(at, chunk.size);
    }
};

struct NewChunk {
    ChunkSpan span;
    std::string bytes;
    std::optional<std::uint32_t> stored_size; // known when the store has it already
    Result<std::string> frame = std::string();
};

// An object of the size its list or manifest gives it, read whole. That size is the cap: a
// longer file is refused before it is read.
Result<std::string> read_object(const fs::path& path, std::uint64_t size) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid())
        return fail(os_text(path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return fail(os_text(path, errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
        return fail(
            fmt::format("{} is {} bytes where its list says {}", path.string(), st.st_size, size));
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_text(path, errno));
        if (got == 0)
            return fail(fmt::format("{} ended early", path.string()));
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

// The size of the object the store holds for `digest`, when it can be a chunk of `size`
// bytes: a frame smaller than the chunk or the chunk itself. Anything else (nothing there, an
// empty or oversized file) is written anew.
std::optional<std::uint32_t> find_object(StoreWriter& store, const Sha256Digest& digest,
                                         std::uint32_t size) {
    if (auto known = store.stored_sizes.find(digest); known != store.stored_sizes.end())
        return known->second;
    const fs::path path = store.root / chunk_object_name(digest);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 ||
        static_cast<std::uint64_t>(st.st_size) > size)
        return std::nullopt;
    const auto stored = static_cast<std::uint32_t>(st.st_size);
    // After a build that never flushed, an object can be short or hold zeros under its name.
    if (store.check_found) {
        std::string bytes = {};
        auto found = read_object(path, stored);
        if (!found || !expand_chunk(*found, ChunkEntry{digest, size, stored}, bytes))
            return std::nullopt;
    }
    store.stored_sizes.emplace(digest, stored);
    return stored;
}

Result<std::uint32_t> put_object(StoreWriter& store, const Sha256Digest& digest,
                                 std::string_view bytes) {
    const fs::path path = store.root / chunk_object_name(digest);
    std::error_code ec;
    fs::create_directory(path.parent_path(), ec);
    if (ec)
        return fail(fmt::format("{}: {}", path.parent_path().string(), ec.message()));
    TRY(platform::write_file_batched(path, bytes, *store.written, kObjectMode));
    const auto stored = static_cast<std::uint32_t>(bytes.size());
    store.stored_sizes[digest] = stored;
    return stored;
}

// How a chunk is stored: a zstd frame when that is smaller, else nothing (the chunk itself).
// Level 1 first: a chunk that does not shrink there (media, archives, encrypted data) does
// not pay for the strong level's search.
Result<std::string> stored_form(std::span<const unsigned char> bytes, int level) {
    std::string quick = TRY(compress_chunk(bytes, kProbeLevel));
    if (quick.empty() || level <= kProbeLevel)
        return quick;
    std::string strong = TRY(compress_chunk(bytes, level));
    return strong.empty() || strong.size() > quick.size() ? quick : strong;
}

// Compresses the batch's chunks that the store lacks, each thread taking every n-th one. A
// frame depends only on the bytes and the level, so the store and the list come out the same
// whichever thread made it.
void compress_batch(std::vector<NewChunk>& batch, int level) {
    if (batch.empty())
        return;
    const std::size_t n = std::min(thread_count(), batch.size());
    auto share = [&batch, level, n](std::size_t first) noexcept {
        for (std::size_t i = first; i < batch.size(); i += n) {
            if (batch[i].stored_size)
                continue;
            try {
                batch[i].frame = stored_form(bytes_of(batch[i].bytes), level);
            } catch (const std::exception& e) {
                batch[i].frame = fail(e.what());
            }
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t w = 1; w < n; ++w) {
        try {
            threads.emplace_back(share, w);
        } catch (const std::system_error&) {
            share(w); // no thread to be had: this one does that share too
        }
    }
    share(0);
    for (auto& thread : threads)
        thread.join();
}

// Stores the batch's new chunks and lists all of them, in file order.
Result<Unit> store_batch(StoreWriter& store, std::vector<NewChunk>& batch, ChunkList& list,
                         const fs::path& file) {
    compress_batch(batch, store.zstd_level);
    for (auto& chunk : batch) {
        const Sha256Digest& digest = chunk.span.digest;
        // A chunk met twice in one batch is written the first time only.
        std::optional<std::uint32_t> stored = chunk.stored_size;
        if (!stored)
            if (auto known = store.stored_sizes.find(digest); known != store.stored_sizes.end())
                stored = known->second;
        if (!stored) {
            if (!chunk.frame)
                return fail(fmt::format("{}: {}", file.string(), chunk.frame.error()));
            const std::string_view bytes = chunk.frame->empty() ? chunk.bytes : *chunk.frame;
            stored = TRY(put_object(store, digest, bytes));
        }
        list.chunks.push_back({digest, chunk.span.size, *stored});
    }
    batch.clear();
    return Unit{};
}

Sha256Digest digest_of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

} // namespace

Result<StoreWriter> open_store(const fs::path& root, int zstd_level) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec || !fs::is_directory(root, ec))
        return fail(fmt::format("{}: {}", root.string(),
                                ec ? ec.message() : std::string("not a directory")));
    StoreWriter store{root, zstd_level};
    const fs::path mark = root / kUnflushedMark;
    struct stat st {};
    store.check_found = ::lstat(mark.c_str(), &st) == 0 || errno != ENOENT;
    // On the disk before any object is, so that no crash can lose it while one is unflushed.
    TRY(platform::write_file_durably(mark, "objects written since this was are not flushed\n"));
    return store;
}

Result<Unit> close_store(StoreWriter& store) {
    TRY(store.written->flush());
    const fs::path mark = store.root / kUnflushedMark;
    if (::unlink(mark.c_str()) != 0 && errno != ENOENT)
        return fail(os_text(mark, errno));
    return Unit{};
}

Result<bool> worth_compressing(const fs::path& file) {
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(os_text(file, errno));
    struct FreeContext {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    };
    const std::unique_ptr<ZSTD_CCtx, FreeContext> context(ZSTD_createCCtx());
    if (!context ||
        ZSTD_isError(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kProbeLevel)))
        return fail(fmt::format("{}: zstd: out of memory", file.string()));
    std::vector<char> block(kProbeBlockBytes);
    std::vector<char> frame(ZSTD_CStreamOutSize());
    std::uint64_t size = 0;
    std::uint64_t packed = 0;
    // Compresses into a scratch buffer, counting what comes out; `end` once at the end.
    auto pump = [&](ZSTD_inBuffer in, ZSTD_EndDirective mode) -> Result<Unit> {
        for (;;) {
            ZSTD_outBuffer out{frame.data(), frame.size(), 0};
            const std::size_t left = ZSTD_compressStream2(context.get(), &out, &in, mode);
            if (ZSTD_isError(left))
                return fail(fmt::format("{}: zstd: {}", file.string(), ZSTD_getErrorName(left)));
            packed += out.pos;
            if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size)
                return Unit{};
        }
    };
    for (;;) {
        const ssize_t got = ::read(fd.get(), block.data(), block.size());
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(os_text(file, errno));
        if (got == 0)
            break;
        size += static_cast<std::uint64_t>(got);
        TRY(pump(ZSTD_inBuffer{block.data(), static_cast<std::size_t>(got), 0}, ZSTD_e_continue));
    }
    TRY(pump(ZSTD_inBuffer{nullptr, 0, 0}, ZSTD_e_end));
    return packed * 10 <= size * 9;
}

Result<ChunkedFile> store_file(StoreWriter& store, const fs::path& file) {
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(os_text(file, errno));
    Sha256 whole;
    ChunkList list;
    ReadWindow window;
    std::vector<NewChunk> batch;
    const std::size_t batch_size = kBatchPerThread * thread_count();
    // A chunk that could not be stored stops the reading at the next block.
    Result<Unit> stored = Unit{};
    auto read = [&](std::span<unsigned char> into) -> Result<std::size_t> {
        if (!stored)
            return fail(stored.error());
        for (;;) {
            const ssize_t got = ::read(fd.get(), into.data(), into.size());
            if (got >= 0)
                return static_cast<std::size_t>(got);
            if (errno != EINTR)
                return fail(os_text(file, errno));
        }
    };
    auto on_chunk = [&](const ChunkSpan& span) {
        if (!stored)
            return;
        batch.push_back(
            {span, std::string(window.take(span)), find_object(store, span.digest, span.size)});
        if (batch.size() >= batch_size)
            stored = store_batch(store, batch, list, file);
    };
    auto on_bytes = [&](std::span<const unsigned char> block) {
        whole.update(block.data(), block.size());
        list.file_size += block.size();
        window.append(block);
    };
    TRY(cut_chunks(read, on_chunk, on_bytes));
    TRY(stored);
    TRY(store_batch(store, batch, list, file));

    const std::string list_bytes = chunk_list_bytes(list);
    // A launcher would refuse the list and fetch the file whole after all: offer only that.
    // The chunks stored stay until a gc finds no list naming them.
    if (!transfer::chunk_list_fits(list_bytes.size()))
        return ChunkedFile{whole.finish_hex(), list.file_size, std::nullopt, list_bytes.size()};
    const Sha256Digest list_digest = digest_of(list_bytes);
    const auto list_size = static_cast<std::uint32_t>(list_bytes.size());
    if (find_object(store, list_digest, list_size) != list_size)
        TRY(put_object(store, list_digest, list_bytes));
    return ChunkedFile{whole.finish_hex(), list.file_size, digest_hex(list_digest),
                       list_bytes.size()};
}

namespace {

// The names (as below the store's root) of a manifest entry's list and of its chunks.
Result<Unit> reach_list(const fs::path& root, const std::string& key, const update::FileInfo& info,
                        std::set<std::string>& reached) {
    const auto digest = transfer::digest_from_hex(*info.chunk_list);
    if (!digest || digest_hex(*digest) != *info.chunk_list)
        return fail(fmt::format("the chunk list of {} is not named by a lowercase SHA-256", key));
    const std::string name = chunk_object_name(*digest);
    auto bytes = read_object(root / name, *info.chunk_list_size);
    if (!bytes)
        return fail(fmt::format("the chunk list of {} cannot be read: {}", key, bytes.error()));
    if (digest_of(*bytes) != *digest)
        return fail(fmt::format("the chunk list of {} does not match its digest", key));
    auto list = parse_chunk_list(*bytes, info.size);
    if (!list)
        return fail(fmt::format("the chunk list of {} is refused: {}", key, list.error()));
    reached.insert(name);
    for (const auto& chunk : list->chunks)
        reached.insert(chunk_object_name(chunk.digest));
    return Unit{};
}

bool is_object_folder(std::string_view name) {
    return name.size() == 2 && std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

struct StoredObject {
    fs::path path;
    std::string name; // "ab/abcd…" for a real object, anything for a stray file
    std::uint64_t size = 0;
};

// Every regular file in the store's object folders. Links are neither followed nor counted.
Result<std::vector<StoredObject>> list_objects(const fs::path& root) {
    std::vector<StoredObject> objects;
    std::error_code ec;
    for (fs::directory_iterator folders(root, ec), end; !ec && folders != end;
         folders.increment(ec)) {
        const std::string folder = folders->path().filename().string();
        if (!is_object_folder(folder) || !folders->is_directory(ec) || folders->is_symlink(ec))
            continue;
        for (fs::directory_iterator files(folders->path(), ec); !ec && files != end;
             files.increment(ec)) {
            if (!files->is_regular_file(ec) || files->is_symlink(ec))
                continue;
            const std::uint64_t size = files->file_size(ec);
            if (ec)
                break;
            objects.push_back(
                {files->path(), folder + "/" + files->path().filename().string(), size});
        }
        if (ec)
            return fail(fmt::format("{}: {}", folders->path().string(), ec.message()));
    }
    if (ec)
        return fail(fmt::format("{}: {}", root.string(), ec.message()));
    return objects;
}

} // namespace

Result<Collected> collect_store(const fs::path& root, const std::vector<NamedManifest>& manifests) {
    std::set<std::string> reached;
    for (const auto& [name, manifest] : manifests)
        for (const auto& [key, info] : manifest.files)
            if (info.chunk_list && info.chunk_list_size)
                if (auto r = reach_list(root, key, info, reached); !r)
                    return fail(fmt::format("{}: {}", name, r.error()));

    Collected collected;
    std::vector<StoredObject> unreached;
    for (auto& object : TRY(list_objects(root))) {
        if (reached.contains(object.name))
            ++collected.kept;
        else
            unreached.push_back(std::move(object));
    }
    for (const auto& object : unreached) {
        if (::unlink(object.path.c_str()) != 0 && errno != ENOENT)
            return fail(os_text(object.path, errno));
        ++collected.removed;
        collected.removed_bytes += object.size;
    }
    return collected;
}

} // namespace vxr::manifest_tool
