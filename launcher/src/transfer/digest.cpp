/*
 * Computes SHA-256 through OpenSSL for memory, for data in pieces and for files, and turns digests
 * into hex and back. Each hash object owns one context, which finishing reads out and starts
 * again, so one object can digest several messages in turn. The file functions feed such an object
 * block by block, and the one taking a path opens the file and leaves the reading to the one
 * taking a descriptor.
 */
#include "transfer/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <openssl/evp.h>

#include "platform/encoding.hpp"

namespace vxr::transfer {

namespace {
// Files are hashed in blocks of this size, whatever their length.
constexpr std::size_t kReadBlockBytes = std::size_t{64} * 1024;
} // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    State() : ctx(EVP_MD_CTX_new()) {
        // Allocation failure or a missing SHA-256 is not something the launcher can work around.
        if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1)
            throw std::runtime_error("SHA-256 is unavailable");
    }
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defaulted here, where State is complete; the header only declares it, and unique_ptr cannot
// delete an incomplete type.
Sha256::~Sha256() = default;
// A moved-from object has no state left: assign a new one to it before feeding or finishing it.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(const void* data, std::size_t size) {
    // An empty view may carry a null pointer, and no bytes leave the digest unchanged.
    if (size != 0)
        EVP_DigestUpdate(state_->ctx, data, size);
}

void Sha256::update(std::string_view bytes) {
    update(bytes.data(), bytes.size());
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest, &length);
    // A finalised context takes no more data until it is initialised again.
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return platform::hex_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(state_->ctx, digest.data(), &length);
    EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr);
    return digest;
}

std::string digest_hex(const Sha256Digest& digest) {
    return platform::hex_encode(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::optional<Sha256Digest> digest_from_hex(std::string_view hex) {
    auto bytes = platform::hex_decode(hex);
    Sha256Digest digest{};
    // The length must match too: 62 valid digits decode to 31 bytes and are refused, so the copy
    // below fills the digest exactly.
    if (!bytes || bytes->size() != digest.size())
        return std::nullopt;
    std::copy(bytes->begin(), bytes->end(), digest.begin());
    return digest;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

Result<std::string> fd_digest_hex(int fd) {
    Sha256 hash;
    std::vector<char> block(kReadBlockBytes);
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(std::strerror(errno));
        }
        if (got == 0)
            break;
        // A read may return less than a block before the end, so just the bytes it gave are
        // hashed.
        hash.update(block.data(), static_cast<std::size_t>(got));
    }
    return hash.finish_hex();
}

Result<std::string> file_digest_hex(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::strerror(errno));
    // Held in a variable so the descriptor is closed whether the read succeeded or failed.
    auto digest = fd_digest_hex(fd);
    ::close(fd);
    return digest;
}

} // namespace vxr::transfer
