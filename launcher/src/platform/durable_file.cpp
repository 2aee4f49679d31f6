/*
 * Replaces a file by renaming a freshly written temporary sibling over it, flushing at once or
 * leaving that to a DurableBatch shared by many writes. Both public writers go through
 * write_replacing, where a null batch means an fsync of the file and then of its folder. With a
 * batch, the folder's descriptor goes to DurableBatch::add instead, which keeps one descriptor per
 * file system under its mutex for flush to sync. A flush therefore has to come after the writes it
 * should cover.
 */
#include "platform/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "platform/random.hpp"

namespace vxr::platform {

namespace fs = std::filesystem;

namespace {

// As any new file is created: the umask decides who may read it.
constexpr mode_t kRecordMode = 0666;
constexpr int kTempNameTries = 8;
constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::size_t kTempNameDigits = 16;

// write may take fewer bytes than offered or be interrupted by a signal, so this loops until
// nothing is left; on false, errno still holds the cause.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Removes the temporary file and says which step failed with `error`.
Result<Unit> give_up(const fs::path& temp, const fs::path& path, const char* step, int error) {
    ::unlink(temp.c_str());
    return fail(fmt::format("could not {} {}: {}", step, path.string(), os_error(error)));
}

// Writes `bytes` beside `path` and renames them over it: flushed file and folder when
// `batch` is null, else only remembered in it.
Result<Unit> write_replacing(const fs::path& path, std::string_view bytes,
                             std::optional<unsigned> exact_mode, DurableBatch* batch) {
    // A bare file name has no parent path, so "." stands in; the temporary file must share the
    // target's folder for the rename to stay on one file system.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    // O_EXCL makes open fail with EEXIST when the name is taken, and only that error is worth
    // another random name.
    for (int tries = 0; fd < 0 && tries < kTempNameTries; ++tries) {
        temp = dir / fmt::format(".{}.{}.part", path.filename().string(),
                                 random_string(kHexDigits, kTempNameDigits));
        fd =
            ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kRecordMode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0)
        return fail(
            fmt::format("could not create a file in {}: {}", dir.string(), os_error(errno)));

    // An exact mode (an executable script) is not the umask's to narrow.
    if (!write_all(fd, bytes) || (exact_mode && ::fchmod(fd, *exact_mode) != 0) ||
        (!batch && ::fsync(fd) != 0)) {
        // Saved first, because close and the unlink in give_up may overwrite errno.
        const int error = errno;
        ::close(fd);
        return give_up(temp, path, "write", error);
    }
    if (::close(fd) != 0)
        return give_up(temp, path, "write", errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return give_up(temp, path, "replace", errno);
    // The rename itself reaches the disk with the folder.
    if (int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
        // The batch duplicates the descriptor if it needs it, so this one is closed below in both
        // cases.
        if (batch)
            batch->add(dir_fd);
        else
            ::fsync(dir_fd);
        ::close(dir_fd);
    } else if (batch) {
        return fail(fmt::format("could not open {}: {}", dir.string(), os_error(errno)));
    }
    return Unit{};
}

} // namespace

Result<Unit> write_file_durably(const fs::path& path, std::string_view bytes,
                                std::optional<unsigned> exact_mode) {
    return write_replacing(path, bytes, exact_mode, nullptr);
}

Result<Unit> write_file_batched(const fs::path& path, std::string_view bytes, DurableBatch& batch,
                                std::optional<unsigned> exact_mode) {
    return write_replacing(path, bytes, exact_mode, &batch);
}

// An error here is kept in missed_ rather than returned, and makes every later flush fail.
void DurableBatch::add(int dir_fd) {
    struct stat st {};
    std::lock_guard guard(lock_);
    if (::fstat(dir_fd, &st) != 0) {
        missed_ = errno;
        return;
    }
    // One descriptor per device is enough, since syncfs covers the whole file system: a thousand
    // files on one disk leave one entry.
    for (const auto& [dev, fd] : filesystems_)
        if (dev == st.st_dev)
            return;
    // The caller closes dir_fd after this call, so the batch needs a duplicate of its own, which
    // Fd then closes.
    const int copy = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        missed_ = errno;
        return;
    }
    filesystems_.emplace_back(st.st_dev, Fd(copy));
}

Result<Unit> DurableBatch::flush() {
    std::lock_guard guard(lock_);
    // A file system that could not be remembered cannot be flushed either.
    if (missed_ != 0)
        return fail(fmt::format("could not flush the installation: {}", os_error(missed_)));
    for (const auto& [dev, fd] : filesystems_)
        if (::syncfs(fd.get()) != 0)
            return fail(fmt::format("could not flush the installation: {}", os_error(errno)));
    return Unit{};
}

Result<Unit> create_private_dirs(const std::filesystem::path& dir) {
    // Grows one component at a time: "a/b/c" tries "a", "a/b" and "a/b/c", and EEXIST lets the
    // levels already there pass.
    std::filesystem::path sofar;
    for (const std::filesystem::path& part : dir) {
        sofar /= part;
        if (::mkdir(sofar.c_str(), 0700) == 0 || errno == EEXIST)
            continue;
        return fail(fmt::format("could not create {}: {}", sofar.string(), os_error(errno)));
    }
    return Unit{};
}

} // namespace vxr::platform
