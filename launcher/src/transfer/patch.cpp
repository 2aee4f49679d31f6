// Sections: [the chunk list] [fetching chunks] [writing the file] [the call]

#include "transfer/patch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/utf8.hpp"
#include "transfer/landing.hpp"
#include "transfer/server_backoff.hpp"
#include "transfer/transfer_gate.hpp"

namespace vxr::transfer {

namespace {

using Clock = std::chrono::steady_clock;

// Chunk requests in flight for one file: enough to hide the round trips of 64 KiB requests,
// few enough for one server.
constexpr std::size_t kChunkLanes = 8;
// How far past the chunk being written a fetch may run: what is held in memory stays below
// this many chunks.
constexpr std::size_t kChunksAhead = 64;
// Chunks are used only when they fetch less than this share of the whole file: a file with
// nothing to reuse that does not compress is fetched whole, in one request, as before.
constexpr double kWorthwhileShare = 0.9;
// Progress lines, as a whole-file download says them.
constexpr std::uint64_t kReportBytes = 9'999'999;
constexpr std::chrono::seconds kReportInterval{10};
// How much of a chunk's digest a failure names.
constexpr std::size_t kChunkNameCharacters = 16;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- The chunk list -------------------------------------------------------------------

std::string object_url(const PatchSource& source, const Sha256Digest& digest) {
    return source.store_url + "/" + chunk_object_name(digest);
}

// Every body the chunk store sends counts against the speed limit and in `received`, so the
// figures the player sees count what crossed the network.
void count_body(const DownloadOptions& options, std::atomic<std::uint64_t>& received,
                std::size_t bytes) {
    if (options.gate != nullptr)
        options.gate->charge(bytes);
    received += bytes;
}

Result<ChunkList> fetch_chunk_list(platform::HttpClient& client, const PatchSource& source,
                                   std::uint64_t file_size, const DownloadOptions& options,
                                   std::atomic<std::uint64_t>& received) {
    const auto digest = digest_from_hex(source.list_digest);
    if (!digest)
        return fail("the manifest names no chunk list by its SHA-256");
    if (!chunk_list_fits(source.list_size))
        return fail(fmt::format("the chunk list is larger than {} bytes", kMaxChunkListBytes));
    auto response = client.send(platform::HttpRequest{"GET", object_url(source, *digest), {}, {}},
                                static_cast<std::size_t>(source.list_size));
    if (!response)
        return fail("chunk list: " + response.error());
    count_body(options, received, response->body.size());
    if (!platform::is_success(response->status))
        return fail("chunk list: HTTP " + platform::status_text(response->status));
    if (response->body.size() != source.list_size)
        return fail(fmt::format("chunk list: {} bytes where the manifest says {}",
                                response->body.size(), source.list_size));
    Sha256 hash;
    hash.update(response->body);
    if (hash.finish() != *digest)
        return fail("chunk list: hash mismatch");
    auto list = parse_chunk_list(response->body, file_size);
    if (!list)
        return fail("chunk list: " + list.error());
    return std::move(*list);
}

// ---- Fetching chunks ------------------------------------------------------------------

// One chunk from the store, expanded and checked. A broken transfer or a server that sheds
// load is asked again, up to the attempts a file gets; an answer that is not the chunk is not.
Result<std::string> fetch_chunk(platform::HttpClient& client, const PatchSource& source,
                                const ChunkEntry& entry, ServerBackoff& backoff,
                                const DownloadOptions& options,
                                std::atomic<std::uint64_t>& received) {
    const std::string url = object_url(source, entry.digest);
    const std::string server = server_of(url);
    const std::string hex = digest_hex(entry.digest);
    const std::string shown(platform::first_characters(hex, kChunkNameCharacters));
    std::string last_error;
    for (int attempt = 1; attempt <= kDownloadAttempts; ++attempt) {
        // A chunk is small and read whole: the pause waits before the next one, and the
        // limit is paid for after each.
        if (options.gate != nullptr)
            options.gate->wait_while_paused();
        ServerBackoff::Pass pass = backoff.enter(server);
        auto response = client.send(platform::HttpRequest{"GET", url, {}, {}}, entry.stored_size);
        if (response)
            count_body(options, received, response->body.size());
        if (!response) {
            last_error = fmt::format("chunk {}..: {}", shown, response.error());
            if (attempt < kDownloadAttempts)
                std::this_thread::sleep_for(options.retry_pause);
            continue;
        }
        if (is_shedding(response->status)) {
            (void)pass.shed(std::nullopt); // the next request waits as the back-off says
            last_error =
                fmt::format("chunk {}..: HTTP {}", shown, platform::status_text(response->status));
            continue;
        }
        pass.served();
        if (!platform::is_success(response->status))
            return fail(
                fmt::format("chunk {}..: HTTP {}", shown, platform::status_text(response->status)));
        std::string bytes;
        if (auto expanded = expand_chunk(response->body, entry, bytes); !expanded)
            return fail(fmt::format("chunk {}..: {}", shown, expanded.error()));
        return bytes;
    }
    return fail(last_error);
}

// The chunks to fetch, fetched on several clients at once and handed to the writer in the
// list's order. Fetches run at most kChunksAhead chunks past the one being written. A chunk
// the writer finds it must fetch after all (its installed file was let go) goes before them.
class ChunkFetches {
  public:
    ChunkFetches(const PatchSource& source, const ChunkList& list, std::vector<std::size_t> wanted,
                 ServerBackoff& backoff, const DownloadOptions& options,
                 std::atomic<std::uint64_t>& received)
        : source_(source), list_(list), wanted_(std::move(wanted)), backoff_(backoff),
          options_(options), received_(received) {}
    ChunkFetches(const ChunkFetches&) = delete;
    ChunkFetches& operator=(const ChunkFetches&) = delete;
    ~ChunkFetches() { stop(); }

    // Starts the fetches on `own` and on clients from the pool. Once no lane runs (nothing
    // was left to fetch), `own` is free for the writer's own requests.
    void start(platform::HttpClient& own) {
        own_ = &own;
        const std::size_t lanes = std::min(kChunkLanes, wanted_.size());
        if (lanes == 0)
            return;
        state_.change_quietly([](State& s) { ++s.lanes; });
        threads_.emplace_back([this, &own] { lane(own); });
        for (std::size_t k = 1; k < lanes && source_.pool != nullptr; ++k) {
            auto client = source_.pool->take();
            if (!client)
                break;
            state_.change_quietly([](State& s) { ++s.lanes; });
            threads_.emplace_back([this, c = std::move(*client)]() mutable {
                lane(c);
                source_.pool->give_back(std::move(c));
            });
        }
    }

    // The bytes of the `n`th wanted chunk, once fetched, or why they never will be. Taking
    // one makes room for the lanes to fetch one more.
    Result<std::string> take(std::size_t n) {
        return state_.change_when([&](const State& s) { return s.failure || s.ready.contains(n); },
                                  [&](State& s) -> Result<std::string> {
                                      if (auto it = s.ready.find(n); it != s.ready.end()) {
                                          std::string bytes = std::move(it->second);
                                          s.ready.erase(it);
                                          s.taken = n + 1;
                                          return bytes;
                                      }
                                      return fail(*s.failure);
                                  });
    }

    // One chunk the plan did not fetch, fetched now, ahead of the others.
    Result<std::string> fetch_now(const ChunkEntry& entry) {
        const bool posted = state_.change([&](State& s) {
            if (s.lanes == 0)
                return false;
            s.urgent = entry;
            return true;
        });
        if (!posted)
            return fetch_chunk(*own_, source_, entry, backoff_, options_, received_);
        return state_.change_when([](const State& s) { return s.failure || s.urgent_done; },
                                  [](State& s) -> Result<std::string> {
                                      if (!s.urgent_done)
                                          return fail(*s.failure);
                                      Result<std::string> out = std::move(*s.urgent_done);
                                      s.urgent_done.reset();
                                      return out;
                                  });
    }

    void stop() {
        state_.change([](State& s) { s.stopped = true; });
        threads_.clear(); // joins
    }

  private:
    struct State {
        std::map<std::size_t, std::string> ready;
        std::size_t next = 0;  // the next wanted chunk a lane takes up
        std::size_t taken = 0; // wanted chunks the writer has taken
        std::optional<ChunkEntry> urgent;
        std::optional<Result<std::string>> urgent_done;
        std::size_t lanes = 0; // lanes still running
        std::optional<std::string> failure;
        bool stopped = false;
    };
    // What a lane fetches next: a wanted chunk by its number, or the writer's urgent one.
    struct Job {
        std::optional<std::size_t> wanted;
        ChunkEntry entry;
    };

    // A lane ends once every wanted chunk is taken up, and gives its client back; an urgent
    // chunk posted before then is always one a running lane sees.
    void lane(platform::HttpClient& client) {
        for (;;) {
            const auto job = state_.when(
                [&](const State& s) {
                    return s.stopped || s.failure || s.urgent || s.next >= wanted_.size() ||
                           s.next < s.taken + kChunksAhead;
                },
                [&](State& s) -> std::optional<Job> {
                    if (s.urgent && !s.stopped && !s.failure) {
                        Job urgent{std::nullopt, *s.urgent};
                        s.urgent.reset();
                        return urgent;
                    }
                    if (s.stopped || s.failure || s.next >= wanted_.size()) {
                        --s.lanes;
                        return std::nullopt;
                    }
                    const std::size_t n = s.next++;
                    return Job{n, list_.chunks[wanted_[n]]};
                });
            if (!job)
                return;
            auto bytes = fetch_chunk(client, source_, job->entry, backoff_, options_, received_);
            state_.change([&](State& s) {
                if (!job->wanted)
                    s.urgent_done = std::move(bytes);
                else if (!bytes)
                    s.failure = s.failure.value_or(bytes.error());
                else
                    s.ready.emplace(*job->wanted, std::move(*bytes));
            });
        }
    }

    const PatchSource& source_;
    const ChunkList& list_;
    const std::vector<std::size_t> wanted_;
    ServerBackoff& backoff_;
    const DownloadOptions& options_;
    std::atomic<std::uint64_t>& received_;
    platform::HttpClient* own_ = nullptr;
    platform::Guarded<State> state_;
    std::vector<std::jthread> threads_;
};

// ---- Writing the file -----------------------------------------------------------------

Result<Unit> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail(fmt::format("could not write the partial file: {}", std::strerror(errno)));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Unit{};
}

Result<Unit> read_exactly(int fd, std::uint64_t offset, std::string& into, std::size_t size) {
    into.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n =
            ::pread(fd, into.data() + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail("an installed file changed while it was read");
        done += static_cast<std::size_t>(n);
    }
    return Unit{};
}

// What an earlier attempt left in the partial file: the chunks at its start that are whole
// and right, fed to `whole`; the rest is cut off. Returns how many chunks are kept.
Result<std::size_t> keep_earlier_chunks(Landing& landing, const ChunkList& list, Sha256& whole) {
    std::size_t kept = 0;
    std::uint64_t offset = 0;
    std::string bytes;
    for (const ChunkEntry& entry : list.chunks) {
        if (offset + entry.size > landing.have() ||
            !read_exactly(landing.fd(), offset, bytes, entry.size))
            break;
        Sha256 chunk;
        chunk.update(bytes);
        if (chunk.finish() != entry.digest)
            break;
        whole.update(bytes);
        offset += entry.size;
        ++kept;
    }
    if (::ftruncate(landing.fd(), static_cast<off_t>(offset)) != 0 ||
        ::lseek(landing.fd(), static_cast<off_t>(offset), SEEK_SET) < 0)
        return fail(fmt::format("could not reuse the partial file: {}", std::strerror(errno)));
    // What the file holds now came from chunks, not from one response a server could be asked
    // to continue: a whole-file download after this one starts over.
    landing.remember_validator(std::nullopt);
    return kept;
}

Result<Unit> open_partial_file(Landing& landing) {
    if (auto ec = landing.prepare_dir())
        return fail("could not create the folder: " + ec.message());
    if (auto ec = landing.clear_the_way())
        return fail("could not create the partial file: " + ec.message());
    if (auto ec = landing.prepare_file())
        return fail("could not create the partial file: " + ec.message());
    return Unit{};
}

// Where one chunk of the new file comes from.
struct ChunkSource {
    enum class Kind { Fetch, Seed, Earlier };
    Kind kind = Kind::Fetch;
    SeedIndex::Place seed;     // Seed: an installed file
    std::uint64_t earlier = 0; // Earlier: where the new file already holds it
};

// What a patch needs before it starts: the list, where each chunk comes from, and how much
// is fetched.
struct PatchPlan {
    ChunkList list;
    std::vector<ChunkSource> sources; // per chunk
    std::uint64_t reused_bytes = 0;
    std::uint64_t fetched_bytes = 0; // as stored: what crosses the network
    std::size_t fetched_chunks = 0;
};

// Each distinct chunk is fetched once: a later place of a chunk already found or fetched is
// copied from the part of the new file written before it, which costs no memory.
PatchPlan plan_patch(ChunkList list, const SeedIndex* seeds) {
    PatchPlan plan;
    plan.sources.resize(list.chunks.size());
    std::unordered_map<Sha256Digest, std::uint64_t, DigestHash> first_place;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < list.chunks.size(); ++i) {
        const ChunkEntry& entry = list.chunks[i];
        ChunkSource& source = plan.sources[i];
        const auto [earlier, fresh] = first_place.try_emplace(entry.digest, offset);
        auto place = seeds != nullptr ? seeds->find(entry.digest) : std::nullopt;
        if (!fresh) {
            source = {ChunkSource::Kind::Earlier, {}, earlier->second};
        } else if (place && place->size == entry.size) {
            source = {ChunkSource::Kind::Seed, *place, 0};
            plan.reused_bytes += entry.size;
        } else {
            plan.fetched_bytes += entry.stored_size;
            ++plan.fetched_chunks;
        }
        offset += entry.size;
    }
    plan.list = std::move(list);
    return plan;
}

// This file's part of the total the player's figures count down from: the whole file until
// a patch plans to fetch less, then what the patch fetches, and the whole file on top again
// when the patch gives way to it.
class DownloadShare {
  public:
    DownloadShare(StatusBoard* record, std::uint64_t bytes) : record_(record), bytes_(bytes) {}
    void set(std::uint64_t bytes) {
        if (record_ != nullptr && bytes != bytes_)
            record_->download_share_changed(bytes_, bytes);
        bytes_ = bytes;
    }

  private:
    StatusBoard* record_;
    std::uint64_t bytes_;
};

struct PatchRun {
    platform::HttpClient& client;
    const PatchSource& source;
    const DownloadTarget& target;
    const Narrator& narrator;
    const std::string& name;
    const DownloadOptions& options;
    // Every body the chunk store sent for this file.
    std::atomic<std::uint64_t>& received;
    DownloadShare& share;
};

// One chunk's bytes as the plan says, from an installed file, from the file's own earlier
// part, or fetched; a chunk whose installed file was let go meanwhile is found in another
// or fetched after all.
Result<Unit> chunk_bytes(const ChunkSource& source, const ChunkEntry& entry, const SeedIndex* seeds,
                         int partial, ChunkFetches& fetches, std::size_t& next_wanted,
                         std::string& bytes) {
    switch (source.kind) {
    case ChunkSource::Kind::Fetch: bytes = TRY(fetches.take(next_wanted++)); return Unit{};
    case ChunkSource::Kind::Earlier:
        return read_exactly(partial, source.earlier, bytes, entry.size);
    case ChunkSource::Kind::Seed: break;
    }
    for (auto place = std::optional(source.seed); place && place->size == entry.size;
         place = seeds->find(entry.digest))
        if (TRY(seeds->read(*place, bytes)) == SeedIndex::Read::Done)
            return Unit{};
    bytes = TRY(fetches.fetch_now(entry));
    return Unit{};
}

// Writes the file from its chunks in order and installs it once its digest is the target's.
Result<InstalledFile> write_patched(const PatchRun& r, const PatchPlan& plan,
                                    ServerBackoff& backoff) {
    const Clock::time_point start = Clock::now();
    Landing landing(r.target.install_dir, r.target.relative, r.target.hash);
    landing.look_for_earlier();
    Sha256 whole;
    std::size_t first = 0;
    if (landing.fd() >= 0 && landing.have() > 0)
        first = TRY(keep_earlier_chunks(landing, plan.list, whole));
    if (landing.fd() < 0)
        TRY(open_partial_file(landing));
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < first; ++i)
        written += plan.list.chunks[i].size;
    if (first > 0)
        say(r.narrator, fmt::format("  Resuming {} at {:.2f} MB", r.name, megabytes(written)));

    std::vector<std::size_t> wanted;
    for (std::size_t i = first; i < plan.list.chunks.size(); ++i)
        if (plan.sources[i].kind == ChunkSource::Kind::Fetch)
            wanted.push_back(i);
    std::uint64_t to_fetch = r.received;
    for (const std::size_t i : wanted)
        to_fetch += plan.list.chunks[i].stored_size;
    r.share.set(to_fetch);
    ChunkFetches fetches(r.source, plan.list, wanted, backoff, r.options, r.received);
    fetches.start(r.client);

    std::uint64_t reported = written;
    Clock::time_point reported_at = start;
    std::size_t next_wanted = 0;
    std::string bytes;
    for (std::size_t i = first; i < plan.list.chunks.size(); ++i) {
        const ChunkEntry& entry = plan.list.chunks[i];
        TRY(chunk_bytes(plan.sources[i], entry, r.source.seeds, landing.fd(), fetches, next_wanted,
                        bytes));
        TRY(write_all(landing.fd(), bytes));
        whole.update(bytes);
        written += entry.size;
        if (written - reported > kReportBytes || Clock::now() - reported_at >= kReportInterval) {
            const double secs = seconds_since(start);
            say(r.narrator, fmt::format("  Progress: {:.1f}/{:.1f} MB ({:.1f}%) at {:.2f} MB/s",
                                        megabytes(written), megabytes(r.target.size),
                                        100.0 * static_cast<double>(written) /
                                            static_cast<double>(r.target.size),
                                        secs > 0.0 ? megabytes(written) / secs : 0.0));
            reported = written;
            reported_at = Clock::now();
        }
    }
    fetches.stop();
    const std::string digest = whole.finish_hex();
    if (digest != r.target.hash) {
        landing.discard();
        return fail("the patched file's hash does not match");
    }
    say(r.narrator,
        fmt::format("  Patched {:.2f} MB in {:.1f}s ({:.2f} MB fetched)", megabytes(r.target.size),
                    seconds_since(start), megabytes(plan.fetched_bytes)));
    // The file just written holds its chunks for the files patched after it, which then need
    // not fetch them again. It is ours and in place until the run ends: never let go early.
    platform::Fd written_file(::fcntl(landing.fd(), F_DUPFD_CLOEXEC, 0));
    auto installed =
        install_landed(landing, r.target, r.narrator, r.name, r.options.durable, digest);
    if (installed && written_file.valid() && r.source.seeds != nullptr) {
        std::vector<ChunkSpan> spans;
        spans.reserve(plan.list.chunks.size());
        std::uint64_t offset = 0;
        for (const ChunkEntry& entry : plan.list.chunks) {
            spans.push_back({offset, entry.size, entry.digest});
            offset += entry.size;
        }
        r.source.seeds->add({}, std::move(written_file), spans);
    }
    return installed;
}

// The patch, or why it could not be made. Nothing when chunks would not pay.
std::optional<Result<InstalledFile>> try_patch(const PatchRun& r, ServerBackoff& backoff) {
    auto list = fetch_chunk_list(r.client, r.source, r.target.size, r.options, r.received);
    if (!list)
        return Result<InstalledFile>(fail(list.error()));
    PatchPlan plan = plan_patch(std::move(*list), r.source.seeds);
    if (static_cast<double>(plan.fetched_bytes) >=
        kWorthwhileShare * static_cast<double>(r.target.size))
        return std::nullopt;
    say(r.narrator, fmt::format("  Reused {:.2f} MB of {} from installed files, fetching {:.2f} MB "
                                "in {} chunks",
                                megabytes(plan.reused_bytes), r.name, megabytes(plan.fetched_bytes),
                                plan.fetched_chunks));
    return write_patched(r, plan, backoff);
}

} // namespace

// ---- The call -------------------------------------------------------------------------

Result<InstalledFile> patch_or_download(platform::HttpClient& client, const PatchSource& source,
                                        const std::string& url, const DownloadTarget& target,
                                        const Narrator& narrator, const std::string& name,
                                        const DownloadOptions& options) {
    announce_download(narrator, name, target);
    ServerBackoff own(options.retry_pause);
    ServerBackoff& backoff = options.backoff != nullptr ? *options.backoff : own;
    std::atomic<std::uint64_t> received{0};
    DownloadShare share(narrator.record, target.size);
    const PatchRun run{client, source, target, narrator, name, options, received, share};
    if (auto patched = try_patch(run, backoff)) {
        if (*patched) {
            share.set(received);
            return std::move(*patched);
        }
        say(narrator, fmt::format("  Patch of {} failed ({}); downloading the whole file", name,
                                  patched->error()));
    }
    share.set(received + target.size);
    return fetch_whole_file(client, url, target, narrator, name, options);
}

} // namespace vxr::transfer
