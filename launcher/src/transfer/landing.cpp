#include "transfer/landing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "platform/http.hpp"
#include "transfer/download.hpp"
#include "transfer/narration.hpp"

namespace vxr::transfer {

namespace {

// New files get 0666 so the umask applies exactly as to any new file.
constexpr mode_t kNewFileMode = 0666;
// Executables get 0755; the umask does not apply to a chmod.
constexpr mode_t kExecutableMode = 0755;

// A partial file's name keeps at most this much of the destination's, so that with the
// digest and the suffix it still fits the 255 bytes a file name may have.
constexpr std::size_t kPartialStemLength = 170;
constexpr std::string_view kPartialSuffix = ".part";
constexpr std::string_view kValidatorSuffix = ".validator";
// A validator (an ETag or a date) longer than this is not one a server meant.
constexpr std::size_t kMaxValidatorBytes = 512;

// Partial files and validators are opened without following a link and without waiting
// (a FIFO planted at the name would hold the update for ever), and used only when they
// turn out to be a plain file of their own: a hard link would have the next resume write
// into a file elsewhere, and leave the installed file sharing it.
constexpr int kOpenOurs = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

bool is_our_own_file(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

std::error_code write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return last_error();
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

} // namespace

std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::string partial_file_name(std::string_view file_name, std::string_view hash) {
    return fmt::format(".{}.{}{}", file_name.substr(0, kPartialStemLength), hash, kPartialSuffix);
}

bool is_partial_file_name(std::string_view file_name) {
    return file_name.starts_with('.') &&
           (file_name.ends_with(kPartialSuffix) ||
            file_name.ends_with(std::string(kPartialSuffix) + std::string(kValidatorSuffix)));
}

std::optional<std::string> validator_of(const std::vector<platform::Header>& headers) {
    auto etag = platform::find_header(headers, "ETag");
    if (etag && !etag->empty() && !etag->starts_with("W/") && etag->size() <= kMaxValidatorBytes)
        return etag;
    auto modified = platform::find_header(headers, "Last-Modified");
    if (modified && !modified->empty() && modified->size() <= kMaxValidatorBytes)
        return modified;
    return std::nullopt;
}

bool range_is_the_rest(const std::optional<std::string>& content_range, std::uint64_t offset,
                       std::uint64_t size) {
    return content_range &&
           (*content_range == fmt::format("bytes {}-{}/{}", offset, size - 1, size) ||
            *content_range == fmt::format("bytes {}-{}/*", offset, size - 1));
}

Landing::Landing(const std::filesystem::path& root, const std::filesystem::path& relative,
                 std::string_view hash)
    : root_(root), relative_(relative),
      part_(partial_file_name(relative.filename().string(), hash)),
      validator_name_(part_ + std::string(kValidatorSuffix)) {}

void Landing::look_for_earlier() {
    if (!dir_.valid()) {
        platform::Beneath at;
        if (platform::open_parent_beneath(root_, relative_, platform::MissingDirs::Fail, at))
            return;
        dir_ = std::move(at.dir);
        leaf_ = std::move(at.leaf);
    }
    if (!file_.valid()) {
        const int fd = ::openat(dir_.get(), part_.c_str(), O_RDWR | kOpenOurs);
        if (fd < 0)
            return;
        file_ = platform::Fd(fd);
    }
    struct stat st {};
    if (!is_our_own_file(file_.get()) || ::fstat(file_.get(), &st) != 0) {
        discard(); // not a file we wrote: only our name for it goes
        return;
    }
    have_ = static_cast<std::uint64_t>(st.st_size);
    validator_ = read_validator();
}

std::error_code Landing::prepare_dir() {
    if (dir_.valid())
        return {};
    platform::Beneath at;
    if (auto ec =
            platform::open_parent_beneath(root_, relative_, platform::MissingDirs::Create, at))
        return ec;
    dir_ = std::move(at.dir);
    leaf_ = std::move(at.leaf);
    return {};
}

std::error_code Landing::clear_the_way() {
    if (file_.valid())
        return {};
    struct stat st {};
    if (::fstatat(dir_.get(), part_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::error_code{} : last_error();
    const int how = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_.get(), part_.c_str(), how) != 0 && errno != ENOENT)
        return last_error();
    return {};
}

std::error_code Landing::prepare_file() {
    if (file_.valid())
        return {};
    const int fd =
        ::openat(dir_.get(), part_.c_str(), O_RDWR | O_CREAT | O_EXCL | kOpenOurs, kNewFileMode);
    if (fd < 0)
        return last_error();
    file_ = platform::Fd(fd);
    have_ = 0;
    return {};
}

std::error_code Landing::start_over() {
    have_ = 0;
    forget_validator();
    if (file_.valid() &&
        (::ftruncate(file_.get(), 0) != 0 || ::lseek(file_.get(), 0, SEEK_SET) < 0))
        return last_error();
    return {};
}

std::error_code Landing::resume_into(Sha256& sha) {
    if (::lseek(file_.get(), 0, SEEK_SET) < 0)
        return last_error();
    std::vector<char> block(platform::kReceiveBufferBytes);
    std::uint64_t left = have_;
    while (left > 0) {
        const ssize_t got =
            ::read(file_.get(), block.data(), std::min<std::uint64_t>(left, block.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got < 0 ? last_error() : std::make_error_code(std::errc::io_error);
        sha.update(block.data(), static_cast<std::size_t>(got));
        left -= static_cast<std::uint64_t>(got);
    }
    return ::lseek(file_.get(), 0, SEEK_END) < 0 ? last_error() : std::error_code{};
}

void Landing::remember_validator(const std::optional<std::string>& validator) {
    validator_ = validator.value_or("");
    if (validator_.empty()) {
        forget_validator();
        return;
    }
    ::unlinkat(dir_.get(), validator_name_.c_str(), 0);
    const int fd = ::openat(dir_.get(), validator_name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kNewFileMode);
    if (fd < 0)
        return;
    platform::Fd file(fd);
    if (write_all(file.get(), validator_))
        forget_validator(); // a partial file without its validator starts over
}

void Landing::discard() {
    if (dir_.valid()) {
        ::unlinkat(dir_.get(), part_.c_str(), 0);
        forget_validator();
    }
    file_ = platform::Fd();
    have_ = 0;
    validator_.clear();
}

std::error_code Landing::install(platform::FileIdentity& identity) {
    if (::close(file_.release()) != 0)
        return last_error();
    if (::renameat(dir_.get(), part_.c_str(), dir_.get(), leaf_.c_str()) != 0)
        return last_error();
    forget_validator();
    // Taken after the rename, which changes the file's change time.
    struct stat st {};
    if (::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        identity = platform::identity_of(st);
    return {};
}

std::string Landing::read_validator() const {
    const int fd = ::openat(dir_.get(), validator_name_.c_str(), O_RDONLY | kOpenOurs);
    if (fd < 0)
        return {};
    platform::Fd file(fd);
    if (!is_our_own_file(file.get()))
        return {};
    std::string text(kMaxValidatorBytes + 1, '\0');
    const ssize_t got = ::read(file.get(), text.data(), text.size());
    if (got <= 0 || static_cast<std::size_t>(got) > kMaxValidatorBytes)
        return {};
    text.resize(static_cast<std::size_t>(got));
    return text;
}

void Landing::forget_validator() {
    if (dir_.valid())
        ::unlinkat(dir_.get(), validator_name_.c_str(), 0);
    validator_.clear();
}

bool is_executable_name(std::string_view file_name) {
    return file_name == "vxr-client" || file_name == "vxr-launcher" ||
           file_name == "vxr-diagnostic" || file_name.ends_with(".update");
}

// Makes the verified file the destination: executable when its name says so, then renamed
// over the destination. Alone, the file reaches the disk before the rename and the rename
// with its folder. In a batch, both wait for the batch's one flush: the renamed file may
// then be lost or torn by a power cut until that flush, which is safe because nothing
// records it as installed before then (neither version.json nor the record of verified
// files), and every start hashes again whatever no record vouches for and fetches whatever
// does not match.
Result<InstalledFile> install_landed(Landing& landing, const DownloadTarget& target,
                                     const Narrator& narrator, const std::string& name,
                                     platform::DurableBatch* durable, std::string digest) {
    const std::filesystem::path dest = target.install_dir / target.relative;
    const std::string dest_text = dest.string();
    auto failed_write = [&](std::error_code ec) {
        say(narrator, fmt::format("  FAIL: Could not write file {}: {}", dest_text, ec.message()));
        return fmt::format("Failed to write {}: {}", dest_text, ec.message());
    };
    const bool alone = durable == nullptr;
    if (alone && ::fsync(landing.fd()) != 0)
        return fail(failed_write(last_error()));
    if (is_executable_name(dest.filename().string())) {
        if (::fchmod(landing.fd(), kExecutableMode) == 0)
            say(narrator, fmt::format("  chmod +x {}", dest_text));
        else
            say(narrator, fmt::format("  WARN: Could not chmod +x {}: {}", dest_text,
                                      last_error().message()));
    }
    InstalledFile installed{std::move(digest), {}};
    if (auto ec = landing.install(installed.identity))
        return fail(failed_write(ec));
    if (alone)
        ::fsync(landing.dir_fd());
    else
        durable->add(landing.dir_fd());
    say(narrator, fmt::format("  OK: {} ({:.2f} MB, hash verified)", name, megabytes(target.size)));
    return installed;
}

} // namespace vxr::transfer
