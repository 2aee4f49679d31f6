#pragma once
// A file brought up to date from chunks instead of whole: its chunk list is fetched from
// the chunk store, every chunk already on this machine (in the file's old version or in
// another installed file) is copied from there, only the others are fetched, several at
// once, and the new file is written into its partial file in order, hashed whole as it is
// written and renamed into place only when the digest is the manifest's.
//
// Whatever goes wrong on the way (no list, a missing or wrong chunk, a server without a
// chunk store) ends in the whole-file download, said in one line. The partial file keeps
// the chunks written before a cut connection or a kill, and the next attempt checks them
// chunk by chunk and goes on after the last good one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "transfer/chunk_sources.hpp"
#include "transfer/chunk_store.hpp"
#include "transfer/download.hpp"

namespace vxr::transfer {

// Where a file's chunks come from.
struct PatchSource {
    std::string store_url; // "{base}/chunks"
    std::string list_digest;
    std::uint64_t list_size = 0;
    // Chunks already on this machine; a patched file joins them once installed.
    SeedIndex* seeds = nullptr;
    ClientPool* pool = nullptr;
};

// The file from its chunks when that pays, else (or when that fails) whole from `url`, with
// the narration of `download_file` around it.
Result<InstalledFile> patch_or_download(platform::HttpClient& client, const PatchSource& source,
                                        const std::string& url, const DownloadTarget& target,
                                        const Narrator& narrator, const std::string& name,
                                        const DownloadOptions& options);

} // namespace vxr::transfer
