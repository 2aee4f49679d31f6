#pragma once
// Cryptographically secure random values from OpenSSL's generator (seeded by the operating
// system).

#include <cstddef>
#include <string>
#include <string_view>

namespace vxr::platform {

// `count` random bytes. A generator that cannot deliver is fatal: a guessable secret or
// verifier would be worse than stopping.
std::string random_bytes(std::size_t count);

// `length` characters, each drawn independently and uniformly from `alphabet` (at most 256
// distinct characters). Rejection sampling keeps the draw free of modulo bias.
std::string random_string(std::string_view alphabet, std::size_t length);

} // namespace vxr::platform
