// The chunk list reader over arbitrary bytes. A list comes from the update server and is
// trusted only through its digest in the manifest, so the reader must refuse without
// crashing, and what it accepts must hold what the launcher relies on when it fetches and
// joins the chunks. The format has one spelling for each list, so an accepted list is
// written back to the very bytes it was read from.

#include "fuzz/fuzz_support.hpp"
#include "transfer/chunk_store.hpp"

namespace {

using namespace vxr::transfer;
using vxr::fuzz::require;

// Where the header keeps the file size: the reader is given the size the list itself claims,
// so mutations get past that check to the entries.
constexpr std::size_t kFileSizeAt = 24;

std::uint64_t claimed_file_size(std::string_view bytes) {
    if (bytes.size() < kFileSizeAt + 8)
        return 0;
    std::uint64_t size = 0;
    for (int i = 0; i < 8; ++i)
        size |= std::uint64_t{static_cast<unsigned char>(bytes[kFileSizeAt + i])} << (8 * i);
    return size;
}

void check(std::string_view bytes, std::uint64_t file_size) {
    auto list = parse_chunk_list(bytes, file_size);
    if (!list)
        return;
    require(list->file_size == file_size, "an accepted list describes the file it was asked for");
    require(list->sizes == kChunkSizes, "an accepted list was cut with this launcher's sizes");
    std::uint64_t total = 0;
    for (const auto& entry : list->chunks) {
        require(entry.size > 0 && entry.size <= kChunkSizes.max,
                "every accepted chunk holds bytes, at most the largest chunk");
        require(entry.stored_size > 0 && entry.stored_size <= entry.size,
                "every accepted chunk is stored in at least one byte and at most its size");
        total += entry.size;
    }
    require(total == file_size, "the accepted chunks make up the whole file");
    require(chunk_list_bytes(*list) == bytes, "an accepted list is written back to its bytes");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vxr::fuzz::as_text(data, size);
    const std::uint64_t claimed = claimed_file_size(bytes);
    check(bytes, claimed);
    require(!parse_chunk_list(bytes, claimed + 1), "a list is refused for another file's size");
    return 0;
}
