#pragma once
// Ed25519 verification of manifests: the signature travels as the top-level "signature"
// member and covers the canonical form of the document without that member.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/types.h>

#include "platform/result.hpp"
#include "update/manifest.hpp"
#include "update/update_config.hpp"

namespace vxr::update {

struct EvpPkeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The RFC 8032 encoding must decode to a curve point, else "signature error".
Result<EvpPkeyPtr> load_ed25519_public_key(const Ed25519PublicKey& key);

// RFC 8032 Ed25519 verification of a 64-byte signature (R || S) over the message.
bool ed25519_verify(EVP_PKEY* public_key, std::string_view message, std::string_view signature);

// The bytes a manifest signature covers: the canonical form of the document after its
// top-level "signature" member (if any) is taken out. Errors are the reader's texts.
Result<std::string> signed_message(std::string_view document);

// The failure of a well-formed signature that none of the keys made.
inline constexpr std::string_view kSignatureMismatch =
    "Manifest signature verification FAILED - possible tampering!";

// Checks the signature and returns the manifest parsed from the bytes as received. Writes
// "[LAUNCHER] Manifest signature verified OK", or for an unsigned manifest accepted under
// AcceptWithWarning the warning line, to standard error. Under Refuse an unsigned manifest
// fails with "Manifest is not signed".
Result<Manifest> verify_manifest(std::string_view bytes, const Ed25519PublicKey& public_key,
                                 UnsignedManifests policy);
// The same where any one of several keys may have signed (the keys a rotation put in force).
Result<Manifest> verify_manifest(std::string_view bytes, std::span<const Ed25519PublicKey> keys,
                                 UnsignedManifests policy);

} // namespace vxr::update
