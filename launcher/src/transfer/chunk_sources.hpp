#pragma once
// What a patch draws its chunks from besides the chunk store's answers: the chunks already on
// this machine, and the clients its requests borrow.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/beneath.hpp"
#include "platform/guarded.hpp"
#include "platform/http.hpp"
#include "transfer/chunker.hpp"

namespace vxr::transfer {

// Where chunks already sit on this machine: the installed files cut before the downloads.
// Each is kept open, so a file renamed over one of them meanwhile (a download that finished
// first) changes nothing that was found.
class SeedIndex {
  public:
    struct Place {
        int fd = -1;
        std::uint64_t offset = 0;
        std::uint32_t size = 0;
    };

    // The chunks of an open file; the index keeps the descriptor.
    void add(platform::Fd file, const std::vector<ChunkSpan>& chunks);
    std::optional<Place> find(const Sha256Digest& digest) const;
    bool empty() const { return chunks_.empty(); }

  private:
    struct DigestHash {
        std::size_t operator()(const Sha256Digest& digest) const;
    };
    std::vector<platform::Fd> files_;
    std::unordered_map<Sha256Digest, Place, DigestHash> chunks_;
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
