#include "transfer/chunk_sources.hpp"

#include <cstring>

namespace vxr::transfer {

std::size_t SeedIndex::DigestHash::operator()(const Sha256Digest& digest) const {
    std::size_t h = 0;
    std::memcpy(&h, digest.data(), sizeof h); // a digest's bytes are already spread evenly
    return h;
}

void SeedIndex::add(platform::Fd file, const std::vector<ChunkSpan>& chunks) {
    const int fd = file.get();
    files_.push_back(std::move(file));
    for (const auto& chunk : chunks)
        chunks_.try_emplace(chunk.digest, Place{fd, chunk.offset, chunk.size});
}

std::optional<SeedIndex::Place> SeedIndex::find(const Sha256Digest& digest) const {
    const auto it = chunks_.find(digest);
    if (it == chunks_.end())
        return std::nullopt;
    return it->second;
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
        ++s.out;
        if (s.idle.empty())
            return Lent{true, std::nullopt};
        Lent out{true, std::move(s.idle.back())};
        s.idle.pop_back();
        return out;
    });
    if (!lent.allowed || lent.idle)
        return std::move(lent.idle);
    if (auto built = platform::HttpClient::build(profile_))
        return std::move(*built);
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
