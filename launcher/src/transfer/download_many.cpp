#include "transfer/download_many.hpp"

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "transfer/chunk_sources.hpp"
#include "transfer/narration.hpp"
#include "transfer/server_backoff.hpp"

namespace vxr::transfer {

namespace {

namespace fs = std::filesystem;

// How far past the file whose turn it is a connection may start another: what is held for
// later stays bounded, and the captions never lag far behind the transfers.
constexpr std::size_t kLookaheadPerConnection = 8;

// For each job, the earlier job with the same destination, if any: one file is never
// written by two downloads at once.
std::vector<std::optional<std::size_t>> same_destination(const std::vector<DownloadJob>& jobs) {
    std::vector<std::optional<std::size_t>> before(jobs.size());
    std::map<fs::path, std::size_t> last;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const fs::path dest =
            (jobs[i].target.install_dir / jobs[i].target.relative).lexically_normal();
        if (auto [it, fresh] = last.try_emplace(dest, i); !fresh) {
            before[i] = it->second;
            it->second = i;
        }
    }
    return before;
}

} // namespace

std::vector<platform::HttpClient> open_connections(const platform::ClientProfile& profile,
                                                   std::size_t count) {
    std::vector<platform::HttpClient> clients;
    for (std::size_t i = 0; i < count; ++i) {
        auto client = platform::HttpClient::build(profile);
        if (!client)
            break;
        clients.push_back(std::move(*client));
    }
    return clients;
}

std::vector<Result<InstalledFile>> download_in_order(std::vector<platform::HttpClient>& connections,
                                                     const std::vector<DownloadJob>& jobs,
                                                     StatusBoard& record,
                                                     const DownloadOptions& options) {
    InOrderNarration narration(record, jobs.size());
    const auto before = same_destination(jobs);
    const std::size_t lanes = std::min(connections.size(), jobs.size());
    if (lanes == 0) // no job, or (never from the update worker) no connection to run one on
        return std::vector<Result<InstalledFile>>(jobs.size(),
                                                  fail("no connection to download on"));
    // Each filled in by the lane that ran its job.
    std::vector<std::optional<Result<InstalledFile>>> done(jobs.size());
    std::atomic<std::size_t> next{0};
    // Every lane waits for a server that sheds load together with the others.
    ServerBackoff own_backoff(options.retry_pause);
    DownloadOptions shared = options;
    if (shared.backoff == nullptr)
        shared.backoff = &own_backoff;

    // Jobs are taken in order, so the one whose turn it is has always been taken
    // and is never the one waiting: no lane waits for ever.
    auto lane = [&](platform::HttpClient& client) {
        for (std::size_t i = next++; i < jobs.size(); i = next++) {
            narration.wait_until_near(i, lanes * kLookaheadPerConnection);
            if (before[i])
                narration.wait_until_finished(*before[i]);
            const DownloadJob& job = jobs[i];
            const Narrator to{&record, &narration, i};
            if (job.progress)
                show(to, job.caption, *job.progress);
            else
                show(to, job.caption);
            const Result<InstalledFile>& result = done[i].emplace(
                job.patch ? patch_or_download(client, *job.patch, job.url, job.target, to, job.name,
                                              shared)
                          : download_file(client, job.url, job.target, to, job.name, shared));
            if (!result)
                say(to, job.failure_prefix + result.error());
            else if (shared.seeds != nullptr)
                shared.seeds->let_go(job.target.relative.string());
            narration.finish(i);
        }
    };
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < lanes; ++k)
            threads.emplace_back(lane, std::ref(connections[k]));
        if (lanes > 0)
            lane(connections[0]);
    }
    // Every lane has ended, and every job was taken by one of them.
    std::vector<Result<InstalledFile>> results;
    results.reserve(jobs.size());
    for (std::optional<Result<InstalledFile>>& result : done)
        results.push_back(std::move(*result));
    return results;
}

} // namespace vxr::transfer
