/*
 * Opens files and directories below a root by walking the relative path one component at a time,
 * each opened relative to the descriptor of the one before and without following links. A path
 * therefore cannot leave the root through a link or "..", even if directories are renamed during
 * the walk. The public functions work on local descriptors and fill their out parameter only on
 * success. Fd closes what it holds, so early returns leak nothing.
 */
#include "platform/beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vxr::platform {

namespace fs = std::filesystem;

namespace {

// New directories get 0777 so the umask decides, as for any directory the player creates.
constexpr mode_t kNewDirMode = 0777;

// Must be called right after the failing call, before another one can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Skipping "/" means that a leading slash does not restart the walk at the filesystem root: /a/b
// is walked as a/b beneath the directory.
bool skipped(const fs::path& component) {
    return component.empty() || component == "." || component == "/";
}

int open_directory_at(int parent, const char* name) {
    return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Walks `components` from `dir`, one no-follow open per step.
std::error_code descend(Fd& dir, const fs::path& components, MissingDirs missing) {
    for (const auto& component : components) {
        if (skipped(component))
            continue;
        // ".." never appears in keys that reach here; refuse it anyway rather than climb.
        if (component == "..")
            return std::make_error_code(std::errc::permission_denied);
        int next = open_directory_at(dir.get(), component.c_str());
        if (next < 0 && errno == ENOENT && missing == MissingDirs::Create) {
            // EEXIST means that something else created the name since the first open. The second
            // open then decides, and still refuses a link or a plain file.
            if (::mkdirat(dir.get(), component.c_str(), kNewDirMode) != 0 && errno != EEXIST)
                return last_error();
            next = open_directory_at(dir.get(), component.c_str());
        }
        if (next < 0)
            return last_error();
        // The assignment closes the parent, which is no longer needed now that the child is open.
        dir = Fd(next);
    }
    return {};
}

// The installation directory itself is the player's choice: it may be a link, and a first
// installation creates it.
std::error_code open_root(const fs::path& root, MissingDirs missing, Fd& out) {
    // An empty root stands for the current directory, so there is nothing to create.
    if (missing == MissingDirs::Create && !root.empty()) {
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec)
            return ec;
    }
    const int fd = ::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    out = Fd(fd);
    return {};
}

} // namespace

// Closes the descriptor held so far before taking over the other one; the self check keeps an
// object from closing the descriptor it is about to keep.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (fd_ >= 0)
        ::close(fd_);
}

std::error_code open_parent_beneath(const fs::path& root, const fs::path& relative,
                                    MissingDirs missing, Beneath& out) {
    // The last component is not opened here, only checked to be a real name. A path ending in a
    // slash has an empty filename and is refused before a directory is created.
    const fs::path leaf = relative.filename();
    if (skipped(leaf) || leaf == "..")
        return std::make_error_code(std::errc::invalid_argument);
    Fd dir;
    if (auto ec = open_root(root, missing, dir))
        return ec;
    if (auto ec = descend(dir, relative.parent_path(), missing))
        return ec;
    out.dir = std::move(dir);
    out.leaf = leaf.string();
    return {};
}

std::error_code open_dir_beneath(const fs::path& root, const fs::path& relative, Fd& out) {
    Fd dir;
    if (auto ec = open_root(root, MissingDirs::Fail, dir))
        return ec;
    if (auto ec = descend(dir, relative, MissingDirs::Fail))
        return ec;
    out = std::move(dir);
    return {};
}

// Times are folded into single nanosecond counts, so 2 s and 5 ns become 2000000005. The change
// time is included because setting a file's modification time back does not set it back too.
FileIdentity identity_of(const struct stat& st) {
    constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
    return {st.st_dev, st.st_ino, st.st_size,
            st.st_mtim.tv_sec * kNanosPerSecond + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * kNanosPerSecond + st.st_ctim.tv_nsec};
}

std::error_code open_file_beneath(const fs::path& root, const fs::path& relative, Fd& out) {
    Beneath at;
    if (auto ec = open_parent_beneath(root, relative, MissingDirs::Fail, at))
        return ec;
    // Non-blocking so a planted FIFO cannot hang the open; regular files ignore the flag.
    const int fd =
        ::openat(at.dir.get(), at.leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return last_error();
    Fd file(fd);
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the file checked is the very one
    // handed out, even if the name is replaced meanwhile.
    if (::fstat(file.get(), &st) != 0)
        return last_error();
    if (!S_ISREG(st.st_mode))
        return std::make_error_code(S_ISDIR(st.st_mode) ? std::errc::is_a_directory
                                                        : std::errc::invalid_argument);
    out = std::move(file);
    return {};
}

// Reads from the descriptor's current position to the end and leaves it open for the caller. Short
// reads are fine, since only a read of 0 bytes ends the loop.
Result<std::string> read_at_most(int fd, std::size_t cap) {
    std::string bytes;
    char block[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd, block, sizeof block);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return fail(std::system_category().message(errno));
        if (got == 0)
            return bytes;
        // Checked before appending, so the result never grows past cap: with a cap of 10, ten
        // bytes are returned and an eleventh is an error.
        if (bytes.size() + static_cast<std::size_t>(got) > cap)
            return fail("larger than " + std::to_string(cap) + " bytes");
        bytes.append(block, static_cast<std::size_t>(got));
    }
}

} // namespace vxr::platform
