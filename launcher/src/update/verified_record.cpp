// Sections: [the written form] [the installation's record]

#include "update/verified_record.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <zstd.h>

#include "platform/durable_file.hpp"
#include "platform/log.hpp"
#include "update/own_names.hpp"

namespace vxr::update {

namespace fs = std::filesystem;
using platform::log_line;

namespace {

// Magic, version, count, directory identity and moment of writing stay outside the zstd frame, so
// decoding can reject a foreign or damaged record before it unpacks anything.
constexpr std::string_view kMagic = "VXRVERIF";
constexpr std::uint32_t kFormatVersion = 1;
// 8 + 4 + 4 + 8 + 8 + 8 = 40 bytes. The sum must match what encode_verified_record puts ahead of
// the frame, because decoding finds the frame by this offset.
constexpr std::size_t kHeaderBytes = kMagic.size() + 4 + 4 + 8 + 8 + 8;
constexpr std::size_t kChecksumBytes = 32;
// 2 + 32 + 40 = 74 bytes: the key's length, the digest and five identity fields, everything in an
// entry but the key itself.
constexpr std::size_t kEntryFixedBytes = 2 + 32 + 5 * 8;
constexpr std::size_t kMaxKeyBytes = 0xFFFF;
// The entries unpacked: keys and digests of a few hundred thousand files.
constexpr std::size_t kMaxEntriesBytes = std::size_t{512} << 20;
// Fast, and the keys' shared folders and the repeated device shrink most of what is not a
// digest.
constexpr int kCompressionLevel = 3;

// ---- The written form -----------------------------------------------------------------

void put(std::string& out, std::uint64_t value, std::size_t bytes) {
    // Lowest byte first, whatever the host's order: 258 in 2 bytes becomes 02 01. Bits above
    // `bytes` are dropped silently, so the caller must know that the value fits.
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// A cursor over bytes that it does not own. Neither take checks the end, so each needs a has() or
// a size check before it; that also keeps `at` within `bytes`, without which the subtraction in
// has() would wrap around to a huge number.
struct Reader {
    std::string_view bytes;
    std::size_t at = 0;

    bool has(std::size_t n) const { return bytes.size() - at >= n; }
    std::uint64_t take(std::size_t n) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i)
            value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
        at += n;
        return value;
    }
    std::string_view take_bytes(std::size_t n) {
        auto piece = bytes.substr(at, n);
        at += n;
        return piece;
    }
};

std::string checksum_of(std::string_view bytes) {
    transfer::Sha256 sha;
    sha.update(bytes);
    const auto digest = sha.finish();
    return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The wall clock, since the result is compared with files' change times, which also count from the
// epoch; a monotonic clock would have no common origin with them.
std::int64_t now_ns() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

} // namespace

// Sorting also makes the bytes independent of the hash map's order. Only pointers are sorted, so
// no key is copied before it is written. A key too long for its 2-byte length is left out, and a
// file without an entry is simply never vouched for.
std::string encode_verified_record(const VerifiedRecord& record) {
    // In key order, so that neighbouring keys share their folders for the compressor.
    std::vector<const std::pair<const std::string, VerifiedFile>*> sorted;
    sorted.reserve(record.files.size());
    for (const auto& entry : record.files)
        if (entry.first.size() <= kMaxKeyBytes) // no file system holds a longer path
            sorted.push_back(&entry);
    std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string entries;
    // Room for 74 fixed bytes and 48 of key per entry, 122 in all. It is only a hint: longer keys
    // make the string grow.
    entries.reserve(sorted.size() * (kEntryFixedBytes + 48));
    for (const auto* entry : sorted) {
        const auto& [key, file] = *entry;
        put(entries, key.size(), 2);
        entries += key;
        entries.append(reinterpret_cast<const char*>(file.digest.data()), file.digest.size());
        const auto& id = file.identity;
        put(entries, static_cast<std::uint64_t>(id.device), 8);
        put(entries, static_cast<std::uint64_t>(id.inode), 8);
        put(entries, static_cast<std::uint64_t>(id.size), 8);
        put(entries, static_cast<std::uint64_t>(id.modified_ns), 8);
        put(entries, static_cast<std::uint64_t>(id.changed_ns), 8);
    }
    std::string out;
    out += kMagic;
    put(out, kFormatVersion, 4);
    // The number of entries written, not record.files.size(): a skipped key counted here would
    // make decoding run out of bytes and refuse the whole record.
    put(out, sorted.size(), 4);
    put(out, record.dir_device, 8);
    put(out, record.dir_inode, 8);
    put(out, static_cast<std::uint64_t>(record.written_ns), 8);
    const std::size_t header = out.size();
    out.resize(header + ZSTD_compressBound(entries.size()));
    const std::size_t packed = ZSTD_compress(out.data() + header, out.size() - header,
                                             entries.data(), entries.size(), kCompressionLevel);
    // Compressing into a buffer of the bound's size cannot fail.
    out.resize(header + (ZSTD_isError(packed) ? 0 : packed));
    // Taken once the frame has its final length, so it covers the header and the packed entries
    // exactly as they are stored.
    out += checksum_of(out);
    return out;
}

// The checks run from cheap to costly, and each one protects the next: length, magic, checksum,
// version, unpacked size, count, then the entries. One bad entry refuses the whole record; no
// partial one is returned.
Result<VerifiedRecord> decode_verified_record(std::string_view bytes) {
    // 40 + 32 = 72 bytes is the least that the slices and header reads below need. A record
    // without files is still longer, as even empty entries make a zstd frame.
    if (bytes.size() < kHeaderBytes + kChecksumBytes)
        return fail(bytes.empty() ? "empty" : "truncated header");
    if (bytes.substr(0, kMagic.size()) != kMagic)
        return fail("not a record of verified files");
    const std::string_view body = bytes.substr(0, bytes.size() - kChecksumBytes);
    if (checksum_of(body) != bytes.substr(body.size()))
        return fail("checksum mismatch");
    // Starts behind the magic. The length check above already guarantees the 32 header bytes taken
    // here, so no has() is needed.
    Reader head{body, kMagic.size()};
    if (const auto version = head.take(4); version != kFormatVersion)
        return fail(fmt::format("format version {}", version));
    const std::uint64_t count = head.take(4);
    VerifiedRecord record;
    record.dir_device = head.take(8);
    record.dir_inode = head.take(8);
    record.written_ns = static_cast<std::int64_t>(head.take(8));
    const std::string_view packed = body.substr(kHeaderBytes);
    // The frame states its own unpacked size, which is held against the limit before that much
    // memory is allocated.
    const unsigned long long unpacked_size = ZSTD_getFrameContentSize(packed.data(), packed.size());
    if (unpacked_size == ZSTD_CONTENTSIZE_ERROR || unpacked_size == ZSTD_CONTENTSIZE_UNKNOWN ||
        unpacked_size > kMaxEntriesBytes)
        return fail("entries not readable");
    std::string entries(static_cast<std::size_t>(unpacked_size), '\0');
    const std::size_t unpacked =
        ZSTD_decompress(entries.data(), entries.size(), packed.data(), packed.size());
    if (ZSTD_isError(unpacked) || unpacked != entries.size())
        return fail("entries not readable");
    // Each entry takes at least its fixed part, so a count beyond that is damage, not a
    // reason to reserve room.
    if (count > entries.size() / kEntryFixedBytes)
        return fail("count beyond the record's size");
    Reader in{entries};
    record.files.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (!in.has(2))
            return fail(fmt::format("truncated entry {}", i));
        const auto key_size = static_cast<std::size_t>(in.take(2));
        // The length's 2 bytes are already taken, hence the subtraction: a key of 10 bytes needs
        // 10 + 72 = 82 more. This one check covers every take down to the change time.
        if (!in.has(key_size + kEntryFixedBytes - 2))
            return fail(fmt::format("truncated entry {}", i));
        std::string key(in.take_bytes(key_size));
        VerifiedFile file;
        const auto digest = in.take_bytes(file.digest.size());
        std::copy(digest.begin(), digest.end(), file.digest.begin());
        auto& id = file.identity;
        // Same order as in encode_verified_record. The fields carry no tags, so swapping two on
        // one side alone would go unnoticed here and yield wrong identities.
        id.device = static_cast<dev_t>(in.take(8));
        id.inode = static_cast<ino_t>(in.take(8));
        id.size = static_cast<off_t>(in.take(8));
        id.modified_ns = static_cast<std::int64_t>(in.take(8));
        id.changed_ns = static_cast<std::int64_t>(in.take(8));
        if (!record.files.emplace(std::move(key), file).second)
            return fail(fmt::format("entry {} repeats a key", i));
    }
    if (in.at != entries.size())
        return fail("bytes after the last entry");
    return record;
}

// ---- The installation's record --------------------------------------------------------

namespace {

Result<std::string> read_record(const fs::path& install_dir) {
    platform::Fd fd;
    if (auto ec = platform::open_file_beneath(install_dir, fs::path(kVerifiedRecord), fd))
        return fail(ec.message());
    // Said before a byte is read: a huge file is no record and not worth reading.
    struct stat st {};
    // Asked of the open descriptor, so the size is that of the very file read next. If fstat
    // fails, the limit given to read_at_most still applies.
    if (::fstat(fd.get(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > kMaxVerifiedRecordBytes)
        return fail(fmt::format("larger than {} bytes", kMaxVerifiedRecordBytes));
    return platform::read_at_most(fd.get(), kMaxVerifiedRecordBytes);
}

// lstat does not follow links, so a dangling link counts as something there. So does any failure
// other than ENOENT, such as a denied permission, and the caller then logs why the record was
// ignored.
bool nothing_at(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

} // namespace

LoadedRecord load_verified_record(const fs::path& install_dir) {
    // A lambda, so that each failing step can leave early with its reason while the function
    // itself returns an empty record with `sound` false.
    auto why = [&]() -> Result<VerifiedRecord> {
        auto bytes = TRY(read_record(install_dir));
        auto record = TRY(decode_verified_record(bytes));
        struct stat dir {};
        if (::stat(install_dir.c_str(), &dir) != 0 || record.dir_device != dir.st_dev ||
            record.dir_inode != dir.st_ino)
            return fail("it describes another installation");
        return record;
    }();
    if (why)
        return {std::move(*why), true};
    // None yet is what a first start finds: nothing to say.
    if (!nothing_at(install_dir / kVerifiedRecord))
        log_line(fmt::format("[LAUNCHER] Ignoring {} ({}): every installed file is hashed",
                             kVerifiedRecord, why.error()));
    return {};
}

Result<Unit> save_verified_record(const fs::path& install_dir,
                                  std::unordered_map<std::string, VerifiedFile> files) {
    VerifiedRecord record;
    struct stat dir {};
    // The same stat call as in load_verified_record, so both see the same device and inode even
    // when the path leads through a link. If it fails, nothing is written and an earlier record
    // stays.
    if (::stat(install_dir.c_str(), &dir) != 0)
        return fail(std::system_category().message(errno));
    record.dir_device = dir.st_dev;
    record.dir_inode = dir.st_ino;
    record.files = std::move(files);
    // Read after every file it names was looked at, so each change time it is compared with
    // comes from before it.
    record.written_ns = now_ns();
    return platform::write_file_durably(install_dir / kVerifiedRecord,
                                        encode_verified_record(record));
}

// Looks only at the record, not at the disk: the identity returned is the one the file had when it
// was recorded, and it proves nothing until it is compared with the file's present one.
std::optional<platform::FileIdentity>
trusted_identity(const VerifiedRecord& record, const std::string& key, std::string_view hash) {
    const auto it = record.files.find(key);
    // Compared as the plan compares a hashed file: byte for byte with the lowercase digest.
    if (it == record.files.end() || transfer::digest_hex(it->second.digest) != hash)
        return std::nullopt;
    const auto& id = it->second.identity;
    // With a record written at 100 s, a change time of 97.9 s passes, while 98 s and anything
    // later does not. That includes change times ahead of the clock.
    if (id.changed_ns >= record.written_ns - kRacyMarginNs)
        return std::nullopt;
    return id;
}

} // namespace vxr::update
