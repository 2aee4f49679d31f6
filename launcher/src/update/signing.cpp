/*
 * Creates, loads and exports Ed25519 private keys through OpenSSL and signs manifest JSON with
 * them. Generation and PEM loading return an owning pointer, while the functions that use a key
 * borrow it and never free it. Signing a document goes from JSON text to canonical bytes, to a raw
 * 64-byte signature, to a Base64 member added to the parsed tree. Failures come back as Result
 * errors, and openssl_error adds OpenSSL's own reason when its queue holds one.
 */
#include "update/signing.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/encoding.hpp"
#include "json/json_value.hpp"
#include "json/pretty_json.hpp"

namespace vxr::update {
namespace {

// Takes the oldest queued error, usually the root cause, and clears the rest so that a later
// failure on this thread does not report them.
std::string openssl_error(std::string_view what) {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return std::string(what);
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return std::string(what) + ": " + text;
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};

} // namespace

Result<EvpPkeyPtr> generate_ed25519_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key)
        return fail(openssl_error("cannot generate an Ed25519 key"));
    return EvpPkeyPtr(key);
}

Result<EvpPkeyPtr> read_private_key_pem(std::string_view pem) {
    // The BIO reads the caller's bytes in place, so pem must stay alive until the key has been
    // parsed.
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail(openssl_error("cannot read the key"));
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return fail(openssl_error("not a PEM private key"));
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail("not an Ed25519 private key");
    return key;
}

Result<std::string> private_key_to_pem(EVP_PKEY* private_key) {
    std::unique_ptr<BIO, BioDeleter> bio(BIO_new(BIO_s_mem()));
    // A null cipher writes the key unencrypted, so callers must treat the returned text as secret.
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), private_key, nullptr, nullptr, 0, nullptr,
                                              nullptr) != 1)
        return fail(openssl_error("cannot write the key"));
    char* data = nullptr;
    // data points into memory the BIO owns, hence the copy into a string before bio is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

Result<Ed25519PublicKey> raw_public_key(EVP_PKEY* key) {
    Ed25519PublicKey out{};
    std::size_t length = out.size();
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 ||
        EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
        return fail(openssl_error("not an Ed25519 key"));
    return out;
}

Result<std::string> sign_canonical(std::string_view canonical, EVP_PKEY* private_key) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 fixes its own hash, so the digest argument is null and the whole message goes
    // through one EVP_DigestSign call.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, private_key) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(canonical.data()),
                       canonical.size()) != 1 ||
        length != 64)
        return fail(openssl_error("signing failed"));
    return signature;
}

Result<std::string> sign_manifest_document(std::string_view document, EVP_PKEY* private_key) {
    json::JsonValue value = TRY(json::read_json(document, json::DuplicateNames::KeepLast));
    if (value.kind != json::JsonValue::Kind::Object)
        return fail("the document is not a JSON object");
    // Dropping the old member keeps a document that is signed again from carrying two signatures,
    // since the new one is appended below.
    value.erase("signature");
    // The very bytes the launcher checks, made by the same function: the signer and the
    // verifier cannot disagree about them.
    const std::string canonical = TRY(signed_message(document));
    const std::string signature = TRY(sign_canonical(canonical, private_key));
    json::JsonMember member;
    member.name = "signature";
    member.value.kind = json::JsonValue::Kind::String;
    member.value.text = platform::base64_encode(signature, platform::Base64Alphabet::Standard,
                                                platform::Base64Padding::Canonical);
    value.members.push_back(std::move(member));
    return json::pretty_json(value);
}

} // namespace vxr::update
