/*
 * Parses, links, records and writes the key documents that rotate the manifest signing keys. Trust
 * starts at the compiled key as version 1 and grows through follow_link, which parses one
 * document, checks its number and both of its signatures, and only then replaces the keys in
 * force. replay_chain runs that same step over a remembered chain, so documents read from a record
 * are verified again. Parsing alone proves nothing about who signed: it gathers the keys, the
 * signatures and the canonical bytes that signed_by_one_of later checks. make_key_document builds
 * the same form for the publisher.
 */
#include "update/key_chain.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/encoding.hpp"
#include "update/signing.hpp"
#include "json/canonical_text.hpp"
#include "json/json_spelling.hpp"
#include "json/json_value.hpp"
#include "json/pretty_json.hpp"

namespace vxr::update {

namespace {

using json::JsonMember;
using json::JsonValue;
using Kind = JsonValue::Kind;

// Looked up when parsing, left out of the canonical form and written when publishing: the three
// must use the same name, or signatures would cover different bytes.
constexpr std::string_view kSignaturesMember = "signatures";

Result<Ed25519PublicKey> key_from_hex(const JsonValue& value) {
    if (value.kind != Kind::String)
        return fail("a key is not a string");
    // The size check that follows must stay ahead of the memcpy, which reads key.size() bytes from
    // the decoded text.
    auto bytes = platform::hex_decode(value.text);
    if (!bytes || bytes->size() != Ed25519PublicKey{}.size())
        return fail("a key is not 64 hexadecimal digits");
    Ed25519PublicKey key{};
    std::memcpy(key.data(), bytes->data(), key.size());
    // A key that is no curve point could never verify: the document is refused, not kept
    // with a key that silently counts for nothing.
    if (!load_ed25519_public_key(key))
        return fail("a key is not an Ed25519 public key");
    return key;
}

Result<std::uint64_t> version_of(const JsonValue& doc) {
    const JsonValue* version = doc.find("version");
    if (version == nullptr)
        return fail("missing field `version`");
    if (version->kind != Kind::Number)
        return fail("`version` is not a number");
    // The spelling is checked as well as the value: `2` passes, while `2.0` and `2e0` are refused
    // although they equal 2, and so are 0 and negative numbers.
    auto number = json::json_number(version->text);
    if (!number || number->kind != json::JsonNumber::Kind::Unsigned || number->u == 0 ||
        version->text.find_first_of(".eE") != std::string::npos)
        return fail("`version` is not a whole number from 1");
    return number->u;
}

Result<std::vector<Ed25519PublicKey>> keys_of(const JsonValue& doc) {
    const JsonValue* keys = doc.find("keys");
    if (keys == nullptr)
        return fail("missing field `keys`");
    // An empty list is refused because a document without keys, once in force, would leave nothing
    // that could sign a manifest or the next document.
    if (keys->kind != Kind::Array || keys->items.empty())
        return fail("`keys` is not a list of keys");
    if (keys->items.size() > kMaxKeysPerDocument)
        return fail(fmt::format("more than {} keys", kMaxKeysPerDocument));
    std::vector<Ed25519PublicKey> out;
    out.reserve(keys->items.size());
    for (const JsonValue& item : keys->items)
        out.push_back(TRY(key_from_hex(item)));
    return out;
}

// An empty list parses; such a document fails later in follow_link, where no signature is found.
// One malformed entry refuses the whole document, even if another entry would verify.
Result<std::vector<KeySignature>> signatures_of(const JsonValue& doc) {
    const JsonValue* signatures = doc.find(kSignaturesMember);
    if (signatures == nullptr)
        return fail("missing field `signatures`");
    if (signatures->kind != Kind::Array)
        return fail("`signatures` is not a list");
    if (signatures->items.size() > kMaxSignaturesPerDocument)
        return fail(fmt::format("more than {} signatures", kMaxSignaturesPerDocument));
    std::vector<KeySignature> out;
    out.reserve(signatures->items.size());
    for (const JsonValue& item : signatures->items) {
        // An entry that is not an object leaves both pointers null, so the single check below
        // covers wrong kinds and missing members alike.
        const JsonValue* key = item.kind == Kind::Object ? item.find("key") : nullptr;
        const JsonValue* signature = item.kind == Kind::Object ? item.find("signature") : nullptr;
        if (key == nullptr || signature == nullptr || signature->kind != Kind::String)
            return fail("a signature is not {\"key\": …, \"signature\": …}");
        auto decoded = platform::base64_decode(signature->text, platform::Base64Alphabet::Standard,
                                               platform::Base64Padding::Canonical);
        if (!decoded || decoded->size() != 64)
            return fail("a signature is not 64 bytes in standard Base64");
        out.push_back({TRY(key_from_hex(*key)), std::move(*decoded)});
    }
    return out;
}

bool lists(const std::vector<Ed25519PublicKey>& keys, const Ed25519PublicKey& key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Whether one of the document's signatures is by a key of `keys` and holds.
bool signed_by_one_of(const KeyDocument& doc, const std::vector<Ed25519PublicKey>& keys) {
    for (const KeySignature& s : doc.signatures) {
        // The key beside a signature is only the document's own claim. Without this test, a
        // signature by a key of the sender's choosing would count.
        if (!lists(keys, s.key))
            continue;
        auto key = load_ed25519_public_key(s.key);
        // A signature that does not hold is passed over, not fatal: a later one by a listed key
        // can still satisfy the check.
        if (key && ed25519_verify(key->get(), doc.signed_bytes, s.signature))
            return true;
    }
    return false;
}

std::string hex_of(const Ed25519PublicKey& key) {
    return platform::hex_encode(
        std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

} // namespace

Result<KeyDocument> parse_key_document(std::string_view bytes) {
    if (bytes.size() > kMaxKeyDocumentBytes)
        return fail(fmt::format("larger than {} bytes", kMaxKeyDocumentBytes));
    // The same reading as the canonical form: a repeated name holds its last value in both.
    JsonValue doc = TRY(json::read_json(bytes, json::DuplicateNames::KeepLast));
    if (doc.kind != Kind::Object)
        return fail("not a JSON object");
    KeyDocument out;
    out.version = TRY(version_of(doc));
    out.keys = TRY(keys_of(doc));
    out.signatures = TRY(signatures_of(doc));
    // Taken from the received bytes, not from the fields above, so the signatures also cover
    // members this parser does not read.
    json::CanonicalText text = TRY(json::canonical_text(bytes, kSignaturesMember));
    if (text.out_of_memory)
        return fail("out of memory while writing JSON");
    out.signed_bytes = std::move(text.bytes);
    return out;
}

// The starting point needs no signature and no stored document, so the chain is empty at version
// 1. follow_link raises both together, which keeps chain.size() equal to version - 1.
TrustedKeys compiled_trust(const Ed25519PublicKey& compiled_key) {
    return TrustedKeys{1, {compiled_key}, {}};
}

Result<Unit> follow_link(TrustedKeys& trusted, std::string_view bytes) {
    const std::uint64_t next = trusted.version + 1;
    auto doc = parse_key_document(bytes);
    if (!doc)
        return fail(fmt::format("Key document {} is malformed: {}", next, doc.error()));
    // An exact match stops an older document from being played again and a later one from skipping
    // a rotation: at version 3, only a document naming itself 4 goes on.
    if (doc->version != next)
        return fail(fmt::format("Key document {} names itself version {}", next, doc->version));
    // With a cap of 256 documents, version 257 is the last that can come into force; 258 is
    // refused here.
    if (trusted.chain.size() >= kMaxKeyDocuments)
        return fail(fmt::format("Key document {} is past the longest chain followed ({})", next,
                                kMaxKeyDocuments));
    // Both halves of a rotation: the keys in force hand over, and the new keys take over.
    // A leaked old key alone cannot name keys of its own, nor a new key alone take over.
    if (!signed_by_one_of(*doc, trusted.keys))
        return fail(fmt::format("Key document {} is not signed by a key of document {}", next,
                                trusted.version));
    if (!signed_by_one_of(*doc, doc->keys))
        return fail(fmt::format("Key document {} is not signed by a key it names", next));
    // Nothing in `trusted` changes before this point, so a refused document leaves the old keys in
    // force. The new keys replace the old ones rather than joining them: a key the document does
    // not name stops counting.
    trusted.version = next;
    trusted.keys = std::move(doc->keys);
    // The text is kept as received, signatures included, because replay_chain must parse and
    // verify it again.
    trusted.chain.emplace_back(bytes);
    return Unit{};
}

std::string trust_record_json(const TrustRecord& record) {
    std::string out = "{\n  \"chain\": [";
    for (std::size_t i = 0; i < record.chain.size(); ++i) {
        out += i == 0 ? "\n    " : ",\n    ";
        json::append_json_string(out, record.chain[i]);
    }
    out += record.chain.empty() ? "],\n" : "\n  ],\n";
    out += "  \"set_aside_build_time\": ";
    if (record.set_aside_build_time)
        json::append_json_string(out, *record.set_aside_build_time);
    else
        out += "null";
    out += "\n}\n";
    return out;
}

// Checks only the record's shape. The documents stay unparsed strings until replay_chain follows
// them, so a successful result does not mean that the chain links.
Result<TrustRecord> parse_trust_record(std::string_view bytes) {
    JsonValue doc = TRY(json::read_json(bytes, json::DuplicateNames::KeepLast));
    const JsonValue* chain = doc.kind == Kind::Object ? doc.find("chain") : nullptr;
    if (chain == nullptr || chain->kind != Kind::Array)
        return fail("no `chain` list");
    if (chain->items.size() > kMaxKeyDocuments)
        return fail(fmt::format("more than {} documents", kMaxKeyDocuments));
    TrustRecord record;
    for (const JsonValue& item : chain->items) {
        if (item.kind != Kind::String)
            return fail("a document of the chain is not a string");
        record.chain.push_back(item.text);
    }
    // `null`, a missing member or another kind all read as no release set aside, without failing
    // the record.
    if (const JsonValue* floor = doc.find("set_aside_build_time");
        floor != nullptr && floor->kind == Kind::String)
        record.set_aside_build_time = floor->text;
    return record;
}

Replayed replay_chain(const Ed25519PublicKey& compiled_key, const std::vector<std::string>& chain) {
    Replayed out{compiled_trust(compiled_key), std::nullopt};
    for (const std::string& doc : chain) {
        if (auto followed = follow_link(out.trusted, doc); !followed) {
            out.stopped = followed.error();
            // Each document must be signed by a key of the one before it, so nothing after a
            // broken link can be judged. What linked so far stays in force.
            break;
        }
    }
    return out;
}

Result<std::string> make_key_document(std::uint64_t version,
                                      const std::vector<Ed25519PublicKey>& keys,
                                      const std::vector<EVP_PKEY*>& signers) {
    if (keys.empty() || keys.size() > kMaxKeysPerDocument)
        return fail(fmt::format("a key document names 1 to {} keys", kMaxKeysPerDocument));
    if (signers.size() > kMaxSignaturesPerDocument)
        return fail(
            fmt::format("a key document carries at most {} signatures", kMaxSignaturesPerDocument));
    // Written canonical already: members sorted, no whitespace, so the signed bytes are
    // exactly what parse_key_document will make of the unsigned part.
    std::string body = "{\"keys\":[";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        body += i == 0 ? "\"" : ",\"";
        body += hex_of(keys[i]) + "\"";
    }
    // For version 2 and one key this gives {"keys":["…"],"version":2}; the tripled brace is the
    // number's placeholder closing, then one literal brace.
    body += fmt::format("],\"version\":{}}}", version);
    const std::string canonical = TRY(json::canonical_text(body, kSignaturesMember)).bytes;

    // Read back as a tree so that the signatures can be added as one more member.
    JsonValue doc = TRY(json::read_json(body, json::DuplicateNames::KeepAll));
    JsonMember signatures{std::string(kSignaturesMember), JsonValue{}, {}};
    signatures.value.kind = Kind::Array;
    for (EVP_PKEY* signer : signers) {
        const Ed25519PublicKey key = TRY(raw_public_key(signer));
        // Each signer signs the same canonical bytes, without the other signatures, so their order
        // does not matter. For follow_link to accept the result, the signers must include a key in
        // force and a key named in `keys`.
        const std::string signature = TRY(sign_canonical(canonical, signer));
        JsonValue entry;
        entry.kind = Kind::Object;
        JsonMember key_member{"key", JsonValue{}, {}};
        key_member.value.kind = Kind::String;
        key_member.value.text = hex_of(key);
        JsonMember signature_member{"signature", JsonValue{}, {}};
        signature_member.value.kind = Kind::String;
        signature_member.value.text = platform::base64_encode(
            signature, platform::Base64Alphabet::Standard, platform::Base64Padding::Canonical);
        entry.members.push_back(std::move(key_member));
        entry.members.push_back(std::move(signature_member));
        signatures.value.items.push_back(std::move(entry));
    }
    doc.members.push_back(std::move(signatures));
    // Indentation and the final newline do not disturb the signatures, since the reader verifies
    // the canonical form and not this text.
    return TRY(json::pretty_json(doc)) + "\n";
}

} // namespace vxr::update
