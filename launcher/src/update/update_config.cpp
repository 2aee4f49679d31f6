/*
 * Builds the updater's settings from the build's constants, leaving the install directory,
 * development mode and verify scope at their struct defaults.
 */
#include "update/update_config.hpp"

#include <algorithm>

#include "build_config.hpp"
#include "platform/encoding.hpp"

namespace vxr::update {

UpdateConfig compiled_update_config() {
    UpdateConfig config;
    config.update_base_url = build_config::address(build_config::kUpdateBaseUrl);
    config.update_fallback_url = build_config::address(build_config::kUpdateFallbackUrl);
    // CMake checked the key's form at configure time.
    auto key = platform::hex_decode(build_config::kManifestPublicKeyHex);
    // Copies only a decoded key of exactly 32 bytes, that is 64 hex digits, so std::copy cannot
    // run past the array.
    if (key && key->size() == config.public_key.size())
        std::copy(key->begin(), key->end(), config.public_key.begin());
    config.unsigned_manifests = build_config::kAllowUnsignedManifest
                                    ? UnsignedManifests::AcceptWithWarning
                                    : UnsignedManifests::Refuse;
    return config;
}

} // namespace vxr::update
