#include "account/secret.hpp"

#include "platform/encoding.hpp"
#include "platform/random.hpp"

namespace vxr::account {

std::string generate_refresh_secret() {
    return platform::hex_encode(platform::random_bytes(24));
}

} // namespace vxr::account
