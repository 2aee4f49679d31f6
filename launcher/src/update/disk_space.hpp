#pragma once
// Whether the installation's file system has room for what a run will write, judged before
// the first byte is fetched: an update that fails half-way on a full disk costs the player
// the time and leaves less room than before.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace vxr::update {

// One file a run will write, as the disk sees it.
struct PlannedWrite {
    std::uint64_t new_size = 0;
    std::uint64_t old_size = 0; // the file it replaces when renamed into place; 0: none
    std::uint64_t partial = 0;  // bytes an earlier run left in its partial file
};

// The most a run's writes may add to the disk at any moment, in whole blocks. Each file is
// written beside the one it replaces and renamed over it, so while it is written both take
// room; afterwards only the difference stays. With `in_flight` files written at once the
// peak is every file's lasting growth, plus the room the `in_flight` largest take while the
// files they replace still stand; `records` is what the run's records add on top.
std::uint64_t bytes_needed(const std::vector<PlannedWrite>& writes, std::size_t in_flight,
                           std::uint64_t block_size, std::uint64_t records);

struct DiskRoom {
    std::uint64_t available = 0; // what an unprivileged process may still write
    std::uint64_t block_size = 0;
};
// statvfs of the file system that holds `dir`.
Result<DiskRoom> disk_room(const std::filesystem::path& dir);

// "12 MB", "1.5 GB": MB of 1,048,576 bytes, rounded up so a shortfall never reads 0.
std::string size_text(std::uint64_t bytes);

} // namespace vxr::update
