// Manifest signature checks over arbitrary bytes, against one fixed key. A mutated input may
// still verify only where it signs the same canonical bytes as a seed did: the signature
// accepted must be the very one the key holder makes (Ed25519 signing is deterministic).

#include <openssl/evp.h>

#include "fuzz/fuzz_support.hpp"
#include "platform/encoding.hpp"
#include "platform/result.hpp"
#include "update/signature.hpp"
#include "update/signing.hpp"
#include "json/json_value.hpp"

namespace {

using namespace vxr::json;
using namespace vxr::update;
using vxr::fuzz::require;

// RFC 8032 section 7.1, TEST 1: a published key pair, so the seeds can be signed with it.
constexpr char kSecretKeyHex[] = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr char kPublicKeyHex[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::size_t kSignatureSize = 64;

struct Keys {
    EvpPkeyPtr private_key;
    Ed25519PublicKey public_raw{};
    EvpPkeyPtr public_key;
};

const Keys& keys() {
    static const Keys k = [] {
        Keys out;
        const std::string secret = vxr::platform::hex_decode(kSecretKeyHex).value();
        out.private_key.reset(EVP_PKEY_new_raw_private_key(
            EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
            secret.size()));
        require(out.private_key != nullptr, "the fixed private key loads");
        const std::string public_bytes = vxr::platform::hex_decode(kPublicKeyHex).value();
        std::copy(public_bytes.begin(), public_bytes.end(), out.public_raw.begin());
        out.public_key = load_ed25519_public_key(out.public_raw).value();
        return out;
    }();
    return k;
}

std::string signature_of(std::string_view message) {
    auto signature = sign_canonical(message, keys().private_key.get());
    require(signature.has_value(), "the fixed key signs");
    return *signature;
}

// The input as a whole manifest with its "signature" member.
void check_manifest(std::string_view text) {
    for (auto policy : {UnsignedManifests::Refuse, UnsignedManifests::AcceptWithWarning}) {
        auto manifest = verify_manifest(text, keys().public_raw, policy);
        if (!manifest)
            continue;
        require(*manifest == parse_manifest(text).value(),
                "a verified manifest is the one read from the bytes as received");
        auto document = read_json(text, DuplicateNames::KeepLast).value();
        const JsonValue* member = document.find("signature");
        if (!member || member->kind != JsonValue::Kind::String) {
            require(policy == UnsignedManifests::AcceptWithWarning,
                    "an unsigned manifest is refused unless the build accepts it");
            continue;
        }
        auto signature =
            vxr::platform::base64_decode(member->text, vxr::platform::Base64Alphabet::Standard,
                                         vxr::platform::Base64Padding::Canonical);
        require(signature.has_value(), "a verified signature is valid Base64");
        require(*signature == signature_of(signed_message(text).value()),
                "only the key holder's signature of exactly the signed bytes verifies");
    }
}

// The input as a raw signature followed by the message it claims to sign.
void check_raw(std::string_view bytes) {
    if (bytes.size() < kSignatureSize)
        return;
    const std::string_view signature = bytes.substr(0, kSignatureSize);
    const std::string_view message = bytes.substr(kSignatureSize);
    if (ed25519_verify(keys().public_key.get(), message, signature))
        require(signature == signature_of(message),
                "only the key holder's signature of exactly this message verifies");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = vxr::fuzz::as_text(data, size);
    check_manifest(bytes);
    check_raw(bytes);
    return 0;
}
