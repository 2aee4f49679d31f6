// Key documents and the links between them: who must sign, which versions follow, what a
// document may hold, and the installation's record of the chain.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/encoding.hpp"
#include "update/key_chain.hpp"
#include "update/signing.hpp"

namespace vxr::update {
namespace {

struct Key {
    EvpPkeyPtr key = std::move(generate_ed25519_key().value());
    Ed25519PublicKey raw = raw_public_key(key.get()).value();
    std::string hex() const {
        return platform::hex_encode(
            std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    }
};

// The compiled key, two keys a rotation may hand over to, and a stranger.
struct Keys {
    Key a, b, c, x;
};
const Keys& keys() {
    static const Keys k;
    return k;
}

std::string document(std::uint64_t version, const std::vector<const Key*>& listed,
                     const std::vector<const Key*>& signers) {
    std::vector<Ed25519PublicKey> raw;
    for (const Key* k : listed)
        raw.push_back(k->raw);
    std::vector<EVP_PKEY*> pkeys;
    for (const Key* k : signers)
        pkeys.push_back(k->key.get());
    return make_key_document(version, raw, pkeys).value();
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

struct LinkCase {
    const char* label;
    std::function<std::string()> doc; // follows the compiled key, document 1
    std::string refusal;              // empty: followed
};

TEST(KeyChain, ALinkNeedsAKeyInForceAndAKeyOfItsOwn) {
    const Keys& k = keys();
    const LinkCase cases[] = {
        {"signed by the old and the new",
         [&] {
             return document(2, {&k.b}, {&k.a, &k.b});
         },
         ""},
        {"keeps the old key, which signs for both",
         [&] {
             return document(2, {&k.a, &k.b}, {&k.a});
         },
         ""},
        {"signed only by the new key", [&] { return document(2, {&k.b}, {&k.b}); },
         "Key document 2 is not signed by a key of document 1"},
        {"signed only by the old key", [&] { return document(2, {&k.b}, {&k.a}); },
         "Key document 2 is not signed by a key it names"},
        {"signed by a stranger and the new key",
         [&] {
             return document(2, {&k.b}, {&k.x, &k.b});
         },
         "Key document 2 is not signed by a key of document 1"},
        {"skips a version",
         [&] {
             return document(3, {&k.b}, {&k.a, &k.b});
         },
         "Key document 2 names itself version 3"},
        {"names the version in force",
         [&] {
             return document(1, {&k.b}, {&k.a, &k.b});
         },
         "Key document 2 names itself version 1"},
        {"keys changed after signing",
         [&] {
             return replaced(document(2, {&k.b}, {&k.a, &k.b}), k.b.hex(), k.c.hex());
         },
         "Key document 2 is not signed by a key of document 1"},
        {"a signature moved to another key's name",
         [&] {
             const std::string doc = document(2, {&k.b}, {&k.a, &k.b});
             return replaced(doc, "\"key\": \"" + k.a.hex(), "\"key\": \"" + k.x.hex());
         },
         "Key document 2 is not signed by a key of document 1"},
    };
    for (const auto& c : cases) {
        TrustedKeys trusted = compiled_trust(k.a.raw);
        const std::string doc = c.doc();
        auto followed = follow_link(trusted, doc);
        if (c.refusal.empty()) {
            ASSERT_TRUE(followed) << c.label << ": " << followed.error();
            EXPECT_EQ(trusted.version, 2u) << c.label;
            EXPECT_EQ(trusted.chain, std::vector<std::string>{doc}) << c.label;
            EXPECT_NE(std::find(trusted.keys.begin(), trusted.keys.end(), k.b.raw),
                      trusted.keys.end())
                << c.label;
        } else {
            ASSERT_FALSE(followed) << c.label;
            EXPECT_EQ(followed.error(), c.refusal) << c.label;
            EXPECT_EQ(trusted.version, 1u) << c.label;
            EXPECT_EQ(trusted.keys, std::vector<Ed25519PublicKey>{k.a.raw}) << c.label;
            EXPECT_TRUE(trusted.chain.empty()) << c.label;
        }
    }
}

TEST(KeyChain, AChainIsFollowedLinkByLinkAndOnlyFromItsOwnRoot) {
    const Keys& k = keys();
    const std::vector<std::string> chain = {document(2, {&k.b}, {&k.a, &k.b}),
                                            document(3, {&k.c}, {&k.b, &k.c})};
    Replayed whole = replay_chain(k.a.raw, chain);
    EXPECT_FALSE(whole.stopped);
    EXPECT_EQ(whole.trusted.version, 3u);
    EXPECT_EQ(whole.trusted.keys, std::vector<Ed25519PublicKey>{k.c.raw});

    // Document 3 signed by the compiled key instead of document 2's: the chain stops at 2.
    Replayed broken = replay_chain(k.a.raw, {chain[0], document(3, {&k.c}, {&k.a, &k.c})});
    EXPECT_EQ(broken.trusted.version, 2u);
    EXPECT_EQ(broken.stopped, "Key document 3 is not signed by a key of document 2");

    // A launcher compiled with another key follows none of it.
    Replayed elsewhere = replay_chain(k.x.raw, chain);
    EXPECT_EQ(elsewhere.trusted.version, 1u);
    EXPECT_EQ(elsewhere.trusted.keys, std::vector<Ed25519PublicKey>{k.x.raw});
    EXPECT_TRUE(elsewhere.stopped);
}

TEST(KeyDocument, MalformedDocumentsAreRefused) {
    const Keys& k = keys();
    const std::string good = document(2, {&k.b}, {&k.a, &k.b});
    ASSERT_TRUE(parse_key_document(good));
    std::string many_keys = "{\"version\": 2, \"keys\": [";
    for (int i = 0; i < 17; ++i)
        many_keys += (i ? ",\"" : "\"") + k.b.hex() + "\"";
    many_keys += "], \"signatures\": []}";
    // y = 2^255 - 1 is past the field's prime, so it is no point of the curve.
    const std::string no_point = "ff" + std::string(60, 'f') + "7f";
    const std::pair<const char*, std::string> cases[] = {
        {"not JSON", "{\"version\": 2,"},
        {"not an object", "[2]"},
        {"no version", replaced(good, "\"version\": 2", "\"edition\": 2")},
        {"version zero", replaced(good, "\"version\": 2", "\"version\": 0")},
        {"version with a fraction", replaced(good, "\"version\": 2", "\"version\": 2.0")},
        {"version as text", replaced(good, "\"version\": 2", "\"version\": \"2\"")},
        {"negative version", replaced(good, "\"version\": 2", "\"version\": -2")},
        {"no keys", replaced(good, "\"keys\"", "\"kays\"")},
        {"empty keys", "{\"version\": 2, \"keys\": [], \"signatures\": []}"},
        {"too many keys", many_keys},
        {"a key too short", replaced(good, "\"" + k.b.hex() + "\"", "\"abcd\"")},
        {"a key that is no point", replaced(good, "\"" + k.b.hex() + "\"", "\"" + no_point + "\"")},
        {"no signatures", "{\"version\": 2, \"keys\": [\"" + k.b.hex() + "\"]}"},
        {"a signature not in Base64", replaced(good, "\"signature\": \"", "\"signature\": \"*")},
        {"a signature of 63 bytes",
         "{\"version\": 2, \"keys\": [\"" + k.b.hex() + "\"], \"signatures\": [{\"key\": \"" +
             k.a.hex() + "\", \"signature\": \"" +
             platform::base64_encode(std::string(63, 's'), platform::Base64Alphabet::Standard,
                                     platform::Base64Padding::Canonical) +
             "\"}]}"},
        {"larger than the cap", good + std::string(kMaxKeyDocumentBytes, ' ')},
    };
    for (const auto& [label, text] : cases) {
        auto parsed = parse_key_document(text);
        EXPECT_FALSE(parsed) << label;
        TrustedKeys trusted = compiled_trust(k.a.raw);
        EXPECT_FALSE(follow_link(trusted, text)) << label;
    }
}

TEST(TrustRecord, IsWrittenBackAsReadAndRefusedWhenDamaged) {
    const Keys& k = keys();
    const TrustRecord record{{document(2, {&k.b}, {&k.a, &k.b}), "odd \"text\"\n\\"},
                             "2099-01-01T00:00:00Z"};
    auto again = parse_trust_record(trust_record_json(record));
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->chain, record.chain);
    EXPECT_EQ(again->set_aside_build_time, record.set_aside_build_time);

    auto without = parse_trust_record(trust_record_json(TrustRecord{{}, std::nullopt}));
    ASSERT_TRUE(without) << without.error();
    EXPECT_TRUE(without->chain.empty());
    EXPECT_FALSE(without->set_aside_build_time);

    for (const char* damaged : {"", "{\"chain\": [", "{\"chain\": [1]}", "{\"chains\": []}", "[]"})
        EXPECT_FALSE(parse_trust_record(damaged)) << damaged;
}

TEST(KeyDocument, AManifestIsVerifiedByAnyKeyInForce) {
    const Keys& k = keys();
    const std::string manifest =
        sign_manifest_document(R"({"version":"1","build_time":"2026-01-01T00:00:00Z","files":{}})",
                               k.c.key.get())
            .value();
    const std::vector<Ed25519PublicKey> in_force = {k.b.raw, k.c.raw};
    EXPECT_TRUE(verify_manifest(manifest, in_force, UnsignedManifests::Refuse));
    const std::vector<Ed25519PublicKey> rotated_out = {k.a.raw, k.b.raw};
    auto refused = verify_manifest(manifest, rotated_out, UnsignedManifests::Refuse);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Manifest signature verification FAILED - possible tampering!");
}

} // namespace
} // namespace vxr::update
