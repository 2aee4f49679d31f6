#include "update/disk_space.hpp"

#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include <fmt/format.h>

#include "platform/os_error.hpp"

namespace vxr::update {

namespace {

std::uint64_t in_blocks(std::uint64_t bytes, std::uint64_t block) {
    return block == 0 ? bytes : (bytes + block - 1) / block * block;
}

} // namespace

std::uint64_t bytes_needed(const std::vector<PlannedWrite>& writes, std::size_t in_flight,
                           std::uint64_t block_size, std::uint64_t records) {
    std::uint64_t lasting = 0;
    std::vector<std::uint64_t> while_written;
    while_written.reserve(writes.size());
    for (const PlannedWrite& w : writes) {
        const std::uint64_t new_room = in_blocks(w.new_size, block_size);
        const std::uint64_t old_room = in_blocks(w.old_size, block_size);
        // The partial file already takes its room; it grows into the new file.
        const std::uint64_t have = std::min(in_blocks(w.partial, block_size), new_room);
        const std::uint64_t growth = new_room - have; // while written, with the old file kept
        lasting += growth > old_room ? growth - old_room : 0;
        // What the growth takes beyond the lasting part until the rename frees the old file.
        while_written.push_back(std::min(old_room, growth));
    }
    const std::size_t at_once = std::min(in_flight, while_written.size());
    std::partial_sort(while_written.begin(),
                      while_written.begin() + static_cast<std::ptrdiff_t>(at_once),
                      while_written.end(), std::greater<>());
    std::uint64_t peak = lasting + records;
    for (std::size_t i = 0; i < at_once; ++i)
        peak += while_written[i];
    return peak;
}

Result<DiskRoom> disk_room(const std::filesystem::path& dir) {
    struct statvfs st {};
    if (::statvfs(dir.c_str(), &st) != 0)
        return fail(platform::os_error(errno));
    return DiskRoom{static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, st.f_frsize};
}

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    constexpr std::uint64_t kGiB = 1024 * kMiB;
    if (bytes < kGiB)
        return fmt::format("{} MB", (bytes + kMiB - 1) / kMiB);
    // Tenths of a GB, rounded up.
    const std::uint64_t tenths = (bytes * 10 + kGiB - 1) / kGiB;
    return fmt::format("{}.{} GB", tenths / 10, tenths % 10);
}

} // namespace vxr::update
