#pragma once
// Key rotation. The update server keeps a chain of key documents ({base}/keys/2.json,
// 3.json, …), each naming the keys that may sign manifests from then on. Document N + 1
// counts only when a key of document N and a key it names itself signed it; the key compiled
// into the launcher is document 1. The installation remembers the chain it accepted in
// "keys.json", and the chain is followed again from the compiled key at every start, so a
// record that was tampered with can add no key.
//
// A key document:
//   {"version": 2,
//    "keys": ["<64 hex digits>", …],
//    "signatures": [{"key": "<64 hex digits>", "signature": "<standard Base64>"}, …]}
// Each signature is Ed25519 over the canonical form of the document without "signatures".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "update/own_names.hpp"
#include "update/signature.hpp"

namespace vxr::update {

// A document names a handful of keys; anything near this cap is not one.
inline constexpr std::size_t kMaxKeyDocumentBytes = std::size_t{64} * 1024;
inline constexpr std::size_t kMaxKeysPerDocument = 16;
inline constexpr std::size_t kMaxSignaturesPerDocument = 16;
// Years of monthly rotations; a longer chain in a record or on a server is not followed.
inline constexpr std::size_t kMaxKeyDocuments = 256;

struct KeySignature {
    Ed25519PublicKey key{};
    std::string signature; // 64 bytes
};

struct KeyDocument {
    std::uint64_t version = 0;
    std::vector<Ed25519PublicKey> keys;
    std::vector<KeySignature> signatures;
    std::string signed_bytes; // the canonical form without "signatures"
};

// A document of the form above: the version a whole number from 1, one to
// kMaxKeysPerDocument keys that are curve points, at most kMaxSignaturesPerDocument
// signatures of 64 bytes. Signatures are not checked here.
Result<KeyDocument> parse_key_document(std::string_view bytes);

// The keys in force: the newest document accepted and the documents that led there.
struct TrustedKeys {
    std::uint64_t version = 1;
    std::vector<Ed25519PublicKey> keys;
    std::vector<std::string> chain; // documents 2 … version, as they were received
};

TrustedKeys compiled_trust(const Ed25519PublicKey& compiled_key);

// Takes `bytes` as the next document when it is version + 1 and signed both by a key in
// force and by a key it names; otherwise says why and changes nothing.
Result<Unit> follow_link(TrustedKeys& trusted, std::string_view bytes);

// What the installation remembers: the accepted chain, and the build_time of the release
// that was installed when the chain last grew. A rotation sets that release aside as the
// rollback floor: a publisher whose clock once stamped a release far ahead recovers by
// rotating, and the floor holds again from the next release recorded.
struct TrustRecord {
    std::vector<std::string> chain;
    std::optional<std::string> set_aside_build_time;
};
std::string trust_record_json(const TrustRecord& record);
Result<TrustRecord> parse_trust_record(std::string_view bytes);

// The record's chain followed from the compiled key as far as it links; `stopped` says why
// it ended early, if it did.
struct Replayed {
    TrustedKeys trusted;
    std::optional<std::string> stopped;
};
Replayed replay_chain(const Ed25519PublicKey& compiled_key, const std::vector<std::string>& chain);

// The publisher's side: a document of `version` naming `keys`, signed by every key given.
Result<std::string> make_key_document(std::uint64_t version,
                                      const std::vector<Ed25519PublicKey>& keys,
                                      const std::vector<EVP_PKEY*>& signers);

} // namespace vxr::update
