// Key documents and the installation's record of them, over arbitrary bytes. A document comes
// from the update server, so the reader must refuse without crashing, and a link may be
// followed only where the holders of the keys signed exactly its bytes: Ed25519 signing is
// deterministic, so an accepted signature is the one the key makes over the signed bytes.
// The record is read at every start; what it accepts is written back to a record that reads
// the same.

#include <openssl/evp.h>

#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "platform/encoding.hpp"
#include "update/key_chain.hpp"
#include "update/signing.hpp"

namespace {

using namespace vxr::update;
using vxr::fuzz::require;

// RFC 8032 section 7.1, TEST 1 and TEST 2: published key pairs, so the seeds can be signed.
// TEST 1 stands for the compiled key, TEST 2 for the key a rotation hands over to.
constexpr char kCompiledSecretHex[] =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kNextSecretHex[] =
    "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";

struct Key {
    EvpPkeyPtr private_key;
    Ed25519PublicKey public_raw{};
};

Key load_key(const char* secret_hex) {
    Key out;
    const std::string secret = vxr::platform::hex_decode(secret_hex).value();
    out.private_key.reset(EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
        secret.size()));
    require(out.private_key != nullptr, "the fixed private key loads");
    out.public_raw = raw_public_key(out.private_key.get()).value();
    return out;
}

const Key& compiled() {
    static const Key key = load_key(kCompiledSecretHex);
    return key;
}

const Key& next() {
    static const Key key = load_key(kNextSecretHex);
    return key;
}

// Whether the document carries the signature `key` makes over its signed bytes.
bool carries_signature_of(const KeyDocument& doc, const Key& key) {
    const std::string made = sign_canonical(doc.signed_bytes, key.private_key.get()).value();
    return std::any_of(doc.signatures.begin(), doc.signatures.end(), [&](const KeySignature& s) {
        return s.key == key.public_raw && s.signature == made;
    });
}

void check_document(std::string_view bytes) {
    auto doc = parse_key_document(bytes);
    if (doc) {
        require(doc->version >= 1, "an accepted document has a version from 1");
        require(!doc->keys.empty() && doc->keys.size() <= kMaxKeysPerDocument,
                "an accepted document names 1 to the most keys");
        require(doc->signatures.size() <= kMaxSignaturesPerDocument,
                "an accepted document carries at most the most signatures");
        for (const auto& s : doc->signatures)
            require(s.signature.size() == 64, "every accepted signature is 64 bytes");
    }
    TrustedKeys trusted = compiled_trust(compiled().public_raw);
    if (!follow_link(trusted, bytes)) {
        require(trusted.version == 1 && trusted.chain.empty(), "a refused link changes nothing");
        return;
    }
    require(doc.has_value(), "a followed link is a document");
    require(trusted.version == 2 && doc->version == 2, "a followed link is the next version");
    require(trusted.keys == doc->keys, "the followed document's keys are in force");
    require(trusted.chain.size() == 1 && trusted.chain[0] == bytes,
            "the followed document is remembered as received");
    require(carries_signature_of(*doc, compiled()),
            "a followed link was signed by the compiled key over its very bytes");
    const bool own = std::any_of(doc->keys.begin(), doc->keys.end(), [&](const auto& key) {
        return key == compiled().public_raw || key == next().public_raw;
    });
    require(own, "a followed link was signed by a key it names");
}

void check_record(std::string_view bytes) {
    auto record = parse_trust_record(bytes);
    if (!record)
        return;
    require(record->chain.size() <= kMaxKeyDocuments, "an accepted record holds at most the cap");
    auto again = parse_trust_record(trust_record_json(*record));
    require(again.has_value(), "a record written back reads again");
    require(again->chain == record->chain &&
                again->set_aside_build_time == record->set_aside_build_time,
            "a record written back reads the same");
    // A record is replayed from the compiled key; whatever it holds, that never crashes.
    (void)replay_chain(compiled().public_raw, record->chain);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vxr::fuzz::as_text(data, size);
    check_document(bytes);
    check_record(bytes);
    return 0;
}
