#pragma once
// The publisher's side of manifest signatures: Ed25519 keys in PKCS#8 PEM and signing the
// canonical form. The launcher itself never signs; the vxr-manifest tool does.

#include <string>
#include <string_view>

#include "platform/result.hpp"
#include "update/signature.hpp"

namespace vxr::update {

Result<EvpPkeyPtr> generate_ed25519_key();

// PKCS#8 PEM as `openssl genpkey -algorithm ed25519` writes it; other key types are refused.
Result<EvpPkeyPtr> read_private_key_pem(std::string_view pem);
Result<std::string> private_key_to_pem(EVP_PKEY* private_key);

// The 32-byte RFC 8032 public key of a private or public Ed25519 key.
Result<Ed25519PublicKey> raw_public_key(EVP_PKEY* key);

// 64-byte Ed25519 signature (R || S) over the canonical bytes.
Result<std::string> sign_canonical(std::string_view canonical, EVP_PKEY* private_key);

// The document with its top-level "signature" replaced by a fresh one over its canonical
// form: indented JSON, members sorted, "signature" (standard Base64) last.
Result<std::string> sign_manifest_document(std::string_view document, EVP_PKEY* private_key);

} // namespace vxr::update
