/*
 * Keeps a downloaded manifest on disk beside a small text record of its address, HTTP validators,
 * size and digest, so that a later request can be conditional and a 304 answered from the copy.
 * validators_of draws the validators from a response and keep_manifest stores both files; a later
 * run reads the record, turns it into request headers and, if the copy is still good, loads the
 * bytes through read_kept_manifest. The record vouches for the bytes, so it is written last and
 * removed first.
 */
#include "update/kept_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "platform/beneath.hpp"
#include "platform/durable_file.hpp"
#include "transfer/digest.hpp"
#include "update/own_names.hpp"

namespace vxr::update {

namespace fs = std::filesystem;

namespace {

// The parser wants this line exactly, number included, so a record with another number is refused,
// not misread.
constexpr std::string_view kRecordHeader = "vexara-kept-manifest 1";
// The record holds an address and a few header values; anything longer is not ours.
constexpr std::size_t kMaxRecordBytes = std::size_t{16} * 1024;
// A validator is sent back as it came: one that is not short, visible ASCII could break the
// request it goes into, so it is not kept.
constexpr std::size_t kMaxValueBytes = 2048;

// Ruling out control characters also rules out newlines, on which the one-line-per-field record
// depends. Spaces pass. The parser applies the same test to what it reads back.
bool keepable(std::string_view value) {
    return !value.empty() && value.size() <= kMaxValueBytes &&
           std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Tells a missing header from an unusable one: both return nothing, but the latter sets `refused`.
// The flag is not cleared here, so one can be passed through several calls.
std::optional<std::string> keepable_header(const platform::HttpResponse& response,
                                           std::string_view name, bool& refused) {
    auto value = response.header(name);
    if (value && !keepable(*value)) {
        refused = true;
        return std::nullopt;
    }
    return value;
}

// Lower case only, because the digest is later compared as text.
bool is_hex_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

} // namespace

std::optional<ManifestValidators> validators_of(const platform::HttpResponse& response,
                                                const std::string& url) {
    // One unusable value gives up the whole set, even if another validator is fine. `refused` is
    // tested after `v` is built, since building it is what sets the flag.
    bool refused = !keepable(url);
    ManifestValidators v{url, keepable_header(response, "ETag", refused),
                         keepable_header(response, "Last-Modified", refused),
                         keepable_header(response, "Content-Type", refused)};
    // Without an ETag or a Last-Modified there is nothing to make a request conditional with, so
    // keeping the copy would gain nothing.
    if (refused || (!v.etag && !v.last_modified))
        return std::nullopt;
    return v;
}

std::vector<platform::Header> conditional_headers(const ManifestValidators& validators,
                                                  std::string_view url) {
    std::vector<platform::Header> headers;
    // Validators describe the answer of one address. For another, the empty list makes the request
    // a plain one.
    if (validators.url != url)
        return headers;
    if (validators.etag)
        headers.emplace_back("If-None-Match", *validators.etag);
    if (validators.last_modified)
        headers.emplace_back("If-Modified-Since", *validators.last_modified);
    return headers;
}

// The same input gives the same text, in a fixed order of lines; already_kept relies on that when
// it compares records. Values are not checked here, so they must already be keepable or the record
// will not parse again.
std::string validators_record(const ManifestValidators& validators, std::string_view bytes) {
    std::string text = fmt::format("{}\nurl {}\n", kRecordHeader, validators.url);
    if (validators.etag)
        text += fmt::format("etag {}\n", *validators.etag);
    if (validators.last_modified)
        text += fmt::format("last-modified {}\n", *validators.last_modified);
    if (validators.content_type)
        text += fmt::format("content-type {}\n", *validators.content_type);
    text += fmt::format("size {}\nsha256 {}\n", bytes.size(), transfer::sha256_hex(bytes));
    return text;
}

Result<ValidatorsRecord> parse_validators_record(std::string_view text) {
    if (!text.starts_with(kRecordHeader) || !text.substr(kRecordHeader.size()).starts_with('\n'))
        return fail("it does not start with its header");
    text.remove_prefix(kRecordHeader.size() + 1);
    ValidatorsRecord record;
    std::optional<std::string> url, size, sha256;
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Each line ends in a newline, so a missing one shows that the record was cut short.
        if (end == std::string_view::npos)
            return fail("its last line is cut off");
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Splits at the first space, so a value may hold more: `content-type text/html;
        // charset=utf-8` keeps `text/html; charset=utf-8` whole. A line without a space gets an
        // empty value, which keepable refuses.
        const auto space = line.find(' ');
        const std::string_view name = line.substr(0, space);
        const std::string_view value =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        std::optional<std::string>* field =
            name == "url"             ? &url
            : name == "etag"          ? &record.validators.etag
            : name == "last-modified" ? &record.validators.last_modified
            : name == "content-type"  ? &record.validators.content_type
            : name == "size"          ? &size
            : name == "sha256"        ? &sha256
                                      : nullptr;
        // Unknown names, repeated names and unusable values all fail the record, so no line is
        // silently skipped or overwritten.
        if (field == nullptr || field->has_value() || !keepable(value))
            return fail(fmt::format("its line \"{}\" is not one it may hold", name));
        *field = std::string(value);
    }
    if (!url || !size || !sha256 || !is_hex_digest(*sha256) ||
        (!record.validators.etag && !record.validators.last_modified))
        return fail("it lacks the address, the validators, the size or the digest");
    // The end pointer is checked as well, since from_chars stops quietly at the first non-digit:
    // `12x` would otherwise pass as 12.
    const auto [at, ec] = std::from_chars(size->data(), size->data() + size->size(), record.size);
    if (ec != std::errc() || at != size->data() + size->size())
        return fail("its size is not a number");
    record.validators.url = std::move(*url);
    record.sha256 = std::move(*sha256);
    return record;
}

// No record is a normal outcome and returns an empty optional; a record that cannot be read or
// parsed is a failure. The manifest's bytes are not looked at here.
Result<std::optional<ValidatorsRecord>>
read_kept_validators(const std::filesystem::path& install_dir) {
    platform::Fd fd;
    if (auto ec = platform::open_file_beneath(install_dir, fs::path(kKeptValidators), fd)) {
        if (ec == std::errc::no_such_file_or_directory)
            return std::optional<ValidatorsRecord>();
        return fail(fmt::format("{} cannot be read: {}", kKeptValidators, ec.message()));
    }
    auto text = platform::read_at_most(fd.get(), kMaxRecordBytes);
    if (!text)
        return fail(fmt::format("{} cannot be read: {}", kKeptValidators, text.error()));
    auto record = parse_validators_record(*text);
    if (!record)
        return fail(fmt::format("{} is damaged: {}", kKeptValidators, record.error()));
    return std::optional<ValidatorsRecord>(std::move(*record));
}

Result<KeptManifest> read_kept_manifest(const std::filesystem::path& install_dir,
                                        const ValidatorsRecord& record, std::size_t cap) {
    platform::Fd fd;
    if (auto ec = platform::open_file_beneath(install_dir, fs::path(kKeptManifest), fd))
        return fail(fmt::format("{} cannot be read: {}", kKeptManifest, ec.message()));
    auto bytes = platform::read_at_most(fd.get(), cap);
    if (!bytes)
        return fail(fmt::format("{} cannot be read: {}", kKeptManifest, bytes.error()));
    // The size is compared first, so a copy of the wrong length is refused without being hashed.
    if (bytes->size() != record.size || transfer::sha256_hex(*bytes) != record.sha256)
        return fail(fmt::format("{} is damaged: its bytes are not those {} names", kKeptManifest,
                                kKeptValidators));
    return KeptManifest{record.validators, std::move(*bytes)};
}

namespace {

// The copy a 304 just reused, or one the server sent again unchanged: its record is the same
// text, and the bytes are checked whole when they are next read, so their size is enough.
bool already_kept(const fs::path& install_dir, std::string_view record, std::size_t size) {
    platform::Fd held, copy;
    if (platform::open_file_beneath(install_dir, fs::path(kKeptValidators), held) ||
        platform::open_file_beneath(install_dir, fs::path(kKeptManifest), copy))
        return false;
    auto text = platform::read_at_most(held.get(), kMaxRecordBytes);
    struct stat st {};
    // The new record contains the digest of the new bytes, so equal text means the same content
    // was kept. Any failure here reads as not kept and costs just a rewrite.
    return text && *text == record && ::fstat(copy.get(), &st) == 0 &&
           static_cast<std::size_t>(st.st_size) == size;
}

} // namespace

Result<Unit> keep_manifest(const std::filesystem::path& install_dir, const KeptManifest& kept) {
    const std::string record = validators_record(kept.validators, kept.bytes);
    if (already_kept(install_dir, record, kept.bytes.size()))
        return Unit{};
    // The old record must go before the bytes change, or an interruption could leave it describing
    // bytes it does not match. Stopping between the two writes below leaves bytes without a
    // record, which reads as nothing kept.
    drop_kept_manifest(install_dir);
    if (auto written = platform::write_file_durably(install_dir / kKeptManifest, kept.bytes);
        !written) {
        drop_kept_manifest(install_dir);
        return fail(written.error());
    }
    if (auto written = platform::write_file_durably(install_dir / kKeptValidators, record);
        !written) {
        drop_kept_manifest(install_dir);
        return fail(written.error());
    }
    return Unit{};
}

// Best effort: failures are not reported, and a name that is already gone is fine.
void drop_kept_manifest(const std::filesystem::path& install_dir) {
    platform::Fd dir;
    if (platform::open_dir_beneath(install_dir, fs::path(), dir))
        return; // nothing can be kept there either
    // The record first: bytes without their record are never read.
    for (std::string_view name : {kKeptValidators, kKeptManifest}) {
        // unlinkat needs a terminated string, which a string_view does not promise.
        const std::string leaf(name);
        // A directory under one of these names would block later writes. Unlinking it gives EISDIR
        // on Linux and EPERM under POSIX, so both lead to the second attempt.
        if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
            (void)::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR); // only if it is empty
    }
}

} // namespace vxr::update
