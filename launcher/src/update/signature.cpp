#include "update/signature.hpp"

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <optional>
#include <thread>
#include <utility>

#include "platform/encoding.hpp"
#include "platform/log.hpp"
#include "json/canonical_text.hpp"
#include "json/json_value.hpp"

namespace vxr::update {

void EvpPkeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}

namespace {

// Below this size a manifest is read in well under a millisecond, less than a thread costs.
constexpr std::size_t kSecondCoreBytes = std::size_t{256} << 10;

struct BnCtxDeleter {
    void operator()(BN_CTX* ctx) const { BN_CTX_free(ctx); }
};
struct BnDeleter {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bn = std::unique_ptr<BIGNUM, BnDeleter>;

// RFC 8032 section 5.1.3: y below p, and (y^2 - 1) / (d y^2 + 1) a square mod p, with the
// sign bit clear when x is 0. OpenSSL imports any 32 bytes as a raw key, so the launcher
// checks the encoding itself to tell a broken built-in key from a bad signature.
bool is_point_encoding(const Ed25519PublicKey& key) {
    std::unique_ptr<BN_CTX, BnCtxDeleter> ctx(BN_CTX_new());
    Bn p(BN_new()), d(nullptr), y(nullptr), y2(BN_new()), u(BN_new()), v(BN_new()), x2(BN_new()),
        e(BN_new()), r(BN_new()), one(BN_new());
    if (!ctx || !p || !y2 || !u || !v || !x2 || !e || !r || !one)
        return false;
    BIGNUM* raw_d = nullptr;
    if (!BN_dec2bn(&raw_d,
                   "37095705934669439343138083508754565189542113879843219016388785533085940283555"))
        return false;
    d.reset(raw_d);
    // p = 2^255 - 19
    BN_one(one.get());
    BN_lshift(p.get(), one.get(), 255);
    BN_sub_word(p.get(), 19);

    std::array<std::uint8_t, 32> y_bytes = key;
    const bool x_sign = (y_bytes[31] & 0x80) != 0;
    y_bytes[31] &= 0x7F;
    y.reset(BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), nullptr));
    if (!y || BN_cmp(y.get(), p.get()) >= 0)
        return false;

    BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
    BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
    BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
    BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
    if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()))
        return false;
    BN_mod_mul(x2.get(), u.get(), v.get(), p.get(), ctx.get());
    if (BN_is_zero(x2.get()))
        return !x_sign;
    // Euler's criterion: x2^((p-1)/2) is 1 exactly for squares.
    BN_sub(e.get(), p.get(), one.get());
    BN_rshift1(e.get(), e.get());
    BN_mod_exp(r.get(), x2.get(), e.get(), p.get(), ctx.get());
    return BN_is_one(r.get());
}

} // namespace

Result<EvpPkeyPtr> load_ed25519_public_key(const Ed25519PublicKey& key) {
    if (!is_point_encoding(key))
        return fail("signature error");
    EvpPkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey)
        return fail("signature error");
    return pkey;
}

bool ed25519_verify(EVP_PKEY* public_key, std::string_view message, std::string_view signature) {
    if (signature.size() != 64)
        return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_key) != 1)
        return false;
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

namespace {

constexpr std::string_view kSignatureMember = "signature";

// The signature's encoding, its length, the canonical bytes, the key and the signature over
// the bytes, checked in that order: each failure names the first thing wrong.
Result<Unit> check_signature(const json::CanonicalText& text,
                             std::span<const Ed25519PublicKey> keys) {
    auto signature = platform::base64_decode(text.taken_text, platform::Base64Alphabet::Standard,
                                             platform::Base64Padding::Canonical);
    if (!signature)
        return fail("Invalid signature encoding: " + signature.error());
    if (signature->size() != 64)
        return fail("Invalid signature format: signature error");
    if (text.out_of_memory)
        return fail("Failed to canonicalize: out of memory while writing JSON");
    for (const Ed25519PublicKey& public_key : keys) {
        auto key = load_ed25519_public_key(public_key);
        if (!key)
            return fail("Invalid public key: " + key.error());
        if (ed25519_verify(key->get(), text.bytes, *signature))
            return Unit{};
    }
    return fail(std::string(kSignatureMismatch));
}

// Everything before the record: one reading checks the document, finds the signature and
// writes the canonical bytes. They are freed on return, before the record is built, so the
// two never take memory at the same time.
Result<Unit> check_document(std::string_view bytes, std::span<const Ed25519PublicKey> keys,
                            UnsignedManifests policy) {
    auto text = json::canonical_text(bytes, kSignatureMember);
    if (!text)
        return fail("Invalid manifest JSON: " + text.error());
    if (text->taken == json::JsonValue::Kind::String) {
        TRY(check_signature(*text, keys));
        platform::log_line("[LAUNCHER] Manifest signature verified OK");
        return Unit{};
    }
    if (policy == UnsignedManifests::Refuse)
        return fail("Manifest is not signed");
    platform::log_line("[LAUNCHER] WARNING: Manifest is not signed - accepting during transition");
    return Unit{};
}

} // namespace

Result<std::string> signed_message(std::string_view document) {
    json::CanonicalText text = TRY(json::canonical_text(document, kSignatureMember));
    if (text.out_of_memory)
        return fail("out of memory while writing JSON");
    return std::move(text.bytes);
}

Result<Manifest> verify_manifest(std::string_view bytes, const Ed25519PublicKey& public_key,
                                 UnsignedManifests policy) {
    return verify_manifest(bytes, std::span<const Ed25519PublicKey>(&public_key, 1), policy);
}

Result<Manifest> verify_manifest(std::string_view bytes, std::span<const Ed25519PublicKey> keys,
                                 UnsignedManifests policy) {
    // Always the bytes as received, never the canonical form. For a large manifest the
    // signature is checked on a second core while this thread reads the record. The record
    // allocates for every entry, so it stays here: a new thread's malloc arena grows a page
    // at a time, one system call each, which made the record the slow half when it ran
    // there. The record is dropped, unread by anyone, unless the document proves genuine,
    // and the errors keep the order of a reading done in turn.
    std::optional<Result<Manifest>> manifest; // read on every path that passes the check
    Result<Unit> checked = Unit{};
    if (bytes.size() < kSecondCoreBytes) {
        checked = check_document(bytes, keys, policy);
        if (checked)
            manifest = parse_checked_manifest(bytes);
    } else {
        std::jthread checker([&] { checked = check_document(bytes, keys, policy); });
        manifest = parse_checked_manifest(bytes);
    }
    TRY(checked);
    if (!*manifest)
        return fail("Failed to parse manifest: " + manifest->error());
    return std::move(*manifest);
}

} // namespace vxr::update
