#pragma once
// What a patch draws its chunks from besides the chunk store's answers: the chunks already on
// this machine, and the clients its requests borrow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"
#include "transfer/chunker.hpp"

namespace vxr::transfer {

// Where chunks already sit on this machine: the installed files cut before the downloads,
// and the files this run patched so far.
// Each is kept open, so a file renamed over one of them meanwhile (a download that finished
// first) changes nothing that was found. A file is let go once this run has installed its
// replacement, so that the old version's room comes back at the rename, as it would without
// patches; a chunk planned from it is then found elsewhere or fetched.
class SeedIndex {
  public:
    struct Place {
        std::size_t file = 0;
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };
    enum class Read { Done, LetGo };

    SeedIndex() = default;
    SeedIndex(const SeedIndex&) = delete;
    SeedIndex& operator=(const SeedIndex&) = delete;

    // The chunks of an open file installed under `key`; the index keeps the descriptor. A
    // file with no key (one this run installed) is let go only with all the others.
    void add(std::string key, platform::Fd file, const std::vector<ChunkSpan>& chunks);
    // A place of a chunk in a file not let go.
    std::optional<Place> find(const Sha256Digest& digest) const;
    bool empty() const;
    // The chunk's bytes into `into`, unless its file was let go meanwhile.
    Result<Read> read(const Place& place, std::string& into) const;
    // Closes the files installed under `key`; a read in progress ends first.
    void let_go(std::string_view key);
    void let_go_all();

  private:
    struct File {
        std::string key;
        platform::Fd fd;
    };
    // Reads share the lock; letting go takes it alone, so no descriptor closes under a read.
    mutable std::shared_mutex lock_;
    std::vector<File> files_;
    // Every file that holds a chunk, once per file, so that one let go leaves the others.
    std::unordered_multimap<Sha256Digest, Place, DigestHash> chunks_;
};

// Clients lent to the transfers that fetch chunks side by side, built when first needed and
// kept for the next file, so a patch of many files does not connect afresh for each.
class ClientPool {
  public:
    ClientPool(platform::ClientProfile profile, std::size_t most);
    // A client, or none when `most` are out or no more can be built.
    std::optional<platform::HttpClient> take();
    void give_back(platform::HttpClient client);

  private:
    struct State {
        std::vector<platform::HttpClient> idle;
        std::size_t out = 0;
    };
    platform::ClientProfile profile_;
    std::size_t most_;
    platform::Guarded<State> state_;
};

} // namespace vxr::transfer
