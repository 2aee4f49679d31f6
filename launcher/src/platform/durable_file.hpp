#pragma once
// Writing a small record so that a crash or a full disk never leaves it half written: the
// bytes go to a new file beside it, reach the disk, and only then take its place.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::platform {

// Replaces `path` with `bytes` (mode 0644 less the umask, or exactly `exact_mode`): written to a
// hidden temporary file in the same folder, flushed to the disk, renamed over `path`, and the
// rename flushed too. On failure `path` keeps its old content, the temporary file is removed, and
// the error says which step failed. A link at `path` is replaced, never followed.
Result<Unit> write_file_durably(const std::filesystem::path& path, std::string_view bytes,
                                std::optional<unsigned> exact_mode = std::nullopt);

} // namespace vxr::platform
