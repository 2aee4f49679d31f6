/*
 * Draws random bytes and writes each as two hexadecimal digits, so the secret fits unescaped into
 * an Authorization header.
 */
#include "account/secret.hpp"

#include "platform/encoding.hpp"
#include "platform/random.hpp"

namespace vxr::account {

namespace {
constexpr std::size_t kSecretBytes = 24; // 192 bits, 48 hexadecimal digits
} // namespace

std::string generate_refresh_secret() {
    return platform::hex_encode(platform::random_bytes(kSecretBytes));
}

} // namespace vxr::account
