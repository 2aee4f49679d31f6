#pragma once
// Writing a small record so that a crash or a full disk never leaves it half written: the
// bytes go to a new file beside it, reach the disk, and only then take its place.

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/result.hpp"

namespace vxr::platform {

// Replaces `path` with `bytes` (mode 0666 less the umask, or exactly `exact_mode`): written to a
// hidden temporary file in the same folder, flushed to the disk, renamed over `path`, and the
// rename flushed too. On failure `path` keeps its old content, the temporary file is removed, and
// the error says which step failed. A link at `path` is replaced, never followed.
Result<Unit> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                std::optional<unsigned> exact_mode = std::nullopt);

// Creates each missing folder of `dir` with mode 0700 (mkdir for each one on the way), so that
// every folder this creates is private; folders that exist are left as they are.
Result<Unit> create_private_dirs(const std::filesystem::path& dir);

class DurableBatch;

// The same without a flush of its own: the file is durable once `batch.flush()` succeeded,
// which may be thousands of files later. Until then a crash can leave `path` empty or
// short, so whoever relies on its bytes after a crash checks them.
Result<Unit> write_file_batched(const std::filesystem::path& path, std::string_view bytes,
                                DurableBatch& batch,
                                std::optional<unsigned> exact_mode = std::nullopt);

// Files renamed into place without a flush of their own, made durable together: one
// syncfs per file system they landed on instead of two fsync calls per file. Whatever must
// only ever describe durable files (a record of what is installed) is written after
// `flush()` succeeded. Safe to share between threads.
class DurableBatch {
  public:
    // Remembers the file system that holds the open directory `dir_fd`.
    void add(int dir_fd);
    // Flushes every file system added so far. The error names the step and the OS error.
    Result<Unit> flush();

  private:
    std::mutex lock_;
    std::vector<std::pair<dev_t, Fd>> filesystems_;
    int missed_ = 0; // the error of a directory that could not be remembered
};

} // namespace vxr::platform
