#pragma once
// Many downloads at once, told as one story: several connections fetch files side by side,
// while every line and caption comes out in the order of the list, exactly as if the files
// had been fetched one after another. On a real network each request waits at least one
// round trip; with several in flight the waits overlap.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "transfer/download.hpp"
#include "transfer/patch.hpp"

namespace vxr::transfer {

// Enough transfers in flight to hide the round trips of thousands of small files (with
// fewer, a 50 ms round trip dominates a release of many small files), few enough for one
// server.
inline constexpr std::size_t kMaxConnections = 32;

// One download and what the run says around it.
struct DownloadJob {
    std::string url;
    DownloadTarget target;
    std::string name;              // the display name the narration uses
    std::string caption;           // the status shown before the download starts
    std::optional<float> progress; // shown with the caption, when the phase moves the bar
    std::string failure_prefix;    // the failure line is this followed by the error
    // Where its chunks come from, when the file is patched rather than fetched whole.
    std::optional<PatchSource> patch;
};

// Up to `count` clients of `profile`, one per transfer in flight; fewer (even none) when
// no more can be built.
std::vector<platform::HttpClient> open_connections(const platform::ClientProfile& profile,
                                                   std::size_t count);

// Runs every job, each on one of `connections`, and returns the results in the jobs'
// order. Two jobs with the same destination never run at the same time.
std::vector<Result<InstalledFile>> download_in_order(std::vector<platform::HttpClient>& connections,
                                                     const std::vector<DownloadJob>& jobs,
                                                     StatusBoard& record,
                                                     const DownloadOptions& options);

} // namespace vxr::transfer
