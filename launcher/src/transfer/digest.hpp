#pragma once
// SHA-256 as the manifest records it: lowercase hexadecimal of the file contents.

#include <array>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace vxr::transfer {

using Sha256Digest = std::array<unsigned char, 32>;

// For hashed containers keyed by digest: a digest's bytes are already spread evenly.
struct DigestHash {
    std::size_t operator()(const Sha256Digest& digest) const {
        std::size_t h = 0;
        std::memcpy(&h, digest.data(), sizeof h);
        return h;
    }
};

// Incremental SHA-256 for data that arrives in pieces (downloads, large files).
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view bytes);
    void update(const void* data, std::size_t size);
    // Lowercase hex of the digest of everything fed so far; the object starts over afterwards.
    std::string finish_hex();
    // The same digest as its 32 bytes.
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string sha256_hex(std::string_view bytes);

std::string digest_hex(const Sha256Digest& digest);
// 64 hex digits (either case) as a digest; nothing else is one.
std::optional<Sha256Digest> digest_from_hex(std::string_view hex);

// Streams the file in 64 KiB blocks. The error is the I/O error text (strerror).
Result<std::string> file_digest_hex(const std::filesystem::path& path);

// The same for an open file, read from its current position to its end.
Result<std::string> fd_digest_hex(int fd);

} // namespace vxr::transfer
