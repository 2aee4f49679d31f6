/*
 * Finds and reads chunks in files kept open, and lends out HTTP clients up to a limit. A reader of
 * SeedIndex calls find and then read; the lock is released in between, so read checks the
 * descriptor again and reports LetGo if it was closed. ClientPool counts the clients that are out,
 * so each one taken must come back through give_back or its place stays used.
 */
#include "transfer/chunk_sources.hpp"

#include <unistd.h>

#include <cerrno>
#include <unordered_set>

namespace vxr::transfer {

void SeedIndex::add(std::string key, platform::Fd file, const std::vector<ChunkSpan>& chunks) {
    std::unique_lock guard(lock_);
    const std::size_t index = files_.size();
    files_.push_back({std::move(key), std::move(file)});
    // A chunk repeated within this file is entered once, at its first offset.
    std::unordered_set<Sha256Digest, DigestHash> seen;
    for (const auto& chunk : chunks)
        if (seen.insert(chunk.digest).second)
            chunks_.emplace(chunk.digest, Place{index, chunk.offset, chunk.size});
}

std::optional<SeedIndex::Place> SeedIndex::find(const Sha256Digest& digest) const {
    std::shared_lock guard(lock_);
    const auto [first, last] = chunks_.equal_range(digest);
    for (auto it = first; it != last; ++it)
        if (files_[it->second.file].fd.valid())
            return it->second;
    return std::nullopt;
}

bool SeedIndex::empty() const {
    // Letting files go does not remove their chunks, so this can be false while find has nothing
    // to offer.
    std::shared_lock guard(lock_);
    return chunks_.empty();
}

Result<SeedIndex::Read> SeedIndex::read(const Place& place, std::string& into) const {
    // Held through the whole read, so the descriptor stays open; pread moves no shared file
    // position, so several readers can use one file.
    std::shared_lock guard(lock_);
    const int fd = files_[place.file].fd.get();
    if (fd < 0)
        return Read::LetGo;
    into.resize(place.size);
    std::size_t done = 0;
    while (done < place.size) {
        const ssize_t n = ::pread(fd, into.data() + done, place.size - done,
                                  static_cast<off_t>(place.offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // End of file counts as a failure too: the file is shorter than when it was cut.
        if (n <= 0)
            return fail("an installed file changed while it was read");
        done += static_cast<std::size_t>(n);
    }
    return Read::Done;
}

// Only the descriptor goes. The entry stays in files_, because each Place refers to its file by
// index and erasing one would shift the others.
void SeedIndex::let_go(std::string_view key) {
    std::unique_lock guard(lock_);
    for (File& file : files_)
        if (file.key == key)
            file.fd = platform::Fd();
}

void SeedIndex::let_go_all() {
    std::unique_lock guard(lock_);
    for (File& file : files_)
        file.fd = platform::Fd();
}

ClientPool::ClientPool(platform::ClientProfile profile, std::size_t most)
    : profile_(profile), most_(most) {}

std::optional<platform::HttpClient> ClientPool::take() {
    struct Lent {
        bool allowed = false;
        std::optional<platform::HttpClient> idle;
    };
    Lent lent = state_.change_quietly([&](State& s) {
        if (s.out >= most_)
            return Lent{};
        // Counted before the client exists, so that building can happen outside the lock without
        // exceeding `most_`.
        ++s.out;
        if (s.idle.empty())
            return Lent{true, std::nullopt};
        Lent out{true, std::move(s.idle.back())};
        s.idle.pop_back();
        return out;
    });
    // When the limit is reached `idle` is empty, so this returns none; otherwise it is a kept
    // client.
    if (!lent.allowed || lent.idle)
        return std::move(lent.idle);
    if (auto built = platform::HttpClient::build(profile_))
        return std::move(*built);
    // The build failed, so the place reserved above is freed again.
    state_.change_quietly([](State& s) { --s.out; });
    return std::nullopt;
}

void ClientPool::give_back(platform::HttpClient client) {
    state_.change_quietly([&](State& s) {
        --s.out;
        s.idle.push_back(std::move(client));
    });
}

} // namespace vxr::transfer
