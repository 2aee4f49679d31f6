#pragma once
// Files below the installation directory, reached without following symbolic links: a link
// planted inside the installation (by another program, or a damaged copy) must never make
// an update write, replace or delete something outside it.
//
// The installation directory itself may be a link (the player chose it); below it, every
// component is opened with O_NOFOLLOW from its parent's descriptor, so a link at a directory
// fails with ELOOP and a link at a file is only ever replaced or removed, never followed.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/result.hpp"

namespace vxr::platform {

// An open descriptor, closed when it goes out of scope.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_ = -1;
};

// A directory below the root, opened, and the last component of the path asked for.
struct Beneath {
    Fd dir;
    std::string leaf;
};

enum class MissingDirs { Fail, Create };

// Opens the directory that holds `relative` (a path below `root`, "." and empty components
// skipped) without following any link below `root`, creating the missing directories when
// asked. `relative` must name a file: its last component is returned, not opened.
std::error_code open_parent_beneath(const std::filesystem::path& root,
                                    const std::filesystem::path& relative, MissingDirs missing,
                                    Beneath& out);

// Opens the directory `relative` below `root` (itself, when empty), without following links.
std::error_code open_dir_beneath(const std::filesystem::path& root,
                                 const std::filesystem::path& relative, Fd& out);

// Opens the regular file `relative` below `root` for reading, without following links; a
// link or anything but a regular file is an error (ELOOP, EISDIR...).
std::error_code open_file_beneath(const std::filesystem::path& root,
                                  const std::filesystem::path& relative, Fd& out);

// The rest of the file behind `fd`, up to `cap` bytes; a longer file is an error ("larger
// than {cap} bytes"), as is a failed read (the system's text).
Result<std::string> read_at_most(int fd, std::size_t cap);

// What tells one version of a file from another without reading it: the file system, the
// inode, the size and the modification and change times. Writing, truncating, changing the
// mode or replacing the file changes one of them.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identity_of(const struct stat& st);

} // namespace vxr::platform
