/*
 * Checks Ed25519 verification against published vectors, then the path a manifest takes from raw
 * bytes to a parsed record. The fixture makes a fresh key for each test, signs the canonical form
 * of a document, and runs verify_manifest while capturing what it writes to stderr. Tests splice
 * that signature into differently laid out, edited or broken documents and compare the result, the
 * exact error text and the log together. Because several inputs are wrong in more than one way,
 * the expected text also fixes which check comes first.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/encoding.hpp"
#include "update/signature.hpp"
#include "update/signing.hpp"

namespace {

using namespace vxr::update;
using vxr::platform::base64_encode;
using vxr::platform::Base64Alphabet;
using vxr::platform::Base64Padding;

// Unwraps the result directly, so it is meant for well-formed hex literals. An empty string has to
// decode to an empty message, which TEST 1 relies on.
std::string unhex(std::string_view hex) {
    return vxr::platform::hex_decode(hex).value();
}

// The hex must decode to no more bytes than the key array holds, since the copy is bounded only by
// the decoded text. Fewer bytes would leave zeros at the end.
Ed25519PublicKey key_from_hex(std::string_view hex) {
    Ed25519PublicKey key{};
    std::string bytes = unhex(hex);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

// RFC 8032, section 7.1 "Test Vectors for Ed25519", TEST 1, TEST 2 and TEST 3.
struct Rfc8032Vector {
    const char* name;
    const char* public_key;
    const char* message;
    const char* signature;
};
const Rfc8032Vector kRfc8032[] = {
    {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e0652249015"
     "55fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519, Rfc8032Vectors) {
    for (const auto& v : kRfc8032) {
        auto key = load_ed25519_public_key(key_from_hex(v.public_key));
        ASSERT_TRUE(key) << v.name << ": " << key.error();
        const std::string message = unhex(v.message), signature = unhex(v.signature);
        EXPECT_TRUE(ed25519_verify(key->get(), message, signature)) << v.name;

        // One extra byte makes a different message even for TEST 1, where the signed message is
        // empty.
        std::string other_message = message + "x";
        EXPECT_FALSE(ed25519_verify(key->get(), other_message, signature)) << v.name;
        // A signature is two 32-byte halves, the point R and then the scalar S. Byte 0 lies in R
        // and byte 40 in S, so flipping the lowest bit of each shows that both halves are checked.
        for (std::size_t byte : {std::size_t{0}, std::size_t{40}}) {
            std::string bad = signature;
            bad[byte] = static_cast<char>(bad[byte] ^ 1);
            EXPECT_FALSE(ed25519_verify(key->get(), message, bad)) << v.name << " byte " << byte;
        }
        // A signature one byte short must give false, not a read past its end.
        EXPECT_FALSE(ed25519_verify(key->get(), message, signature.substr(0, 63))) << v.name;
    }
}

TEST(Ed25519, PublicKeyMustBeAPointEncoding) {
    const std::pair<const char*, const char*> bad[] = {
        // y = p = 2^255 - 19, not reduced
        {"edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", "y not below p"},
        // y = 2: (y^2 - 1) / (d y^2 + 1) is not a square
        {"0200000000000000000000000000000000000000000000000000000000000000", "no x for y"},
        // y = 1 gives x = 0, which cannot carry the sign bit
        {"0100000000000000000000000000000000000000000000000000000000000080", "negative zero x"},
    };
    // All three encodings fail on load with the same text, so the reason is printed only to tell
    // the cases apart when an expectation fails.
    for (const auto& [hex, why] : bad) {
        auto key = load_ed25519_public_key(key_from_hex(hex));
        ASSERT_FALSE(key) << why;
        EXPECT_EQ(key.error(), "signature error") << why;
    }
    // The same y = 1 with the sign bit clear loads, so the last rejection above comes from the
    // final byte 80 alone and not from the point itself.
    EXPECT_TRUE(load_ed25519_public_key(
        key_from_hex("0100000000000000000000000000000000000000000000000000000000000000")));
}

// A key generated for the test, plus a signature helper over any document's canonical form.
class SignedManifest : public ::testing::Test {
  protected:
    // The fatal assertion keeps a test body from running with an empty key. The public half is
    // kept as raw bytes because that is the form verify_manifest takes.
    void SetUp() override {
        auto generated = generate_ed25519_key();
        ASSERT_TRUE(generated) << generated.error();
        key = std::move(*generated);
        public_key = raw_public_key(key.get()).value();
    }

    // Returns base64 text ready to be placed in a JSON string. A function that returns a value
    // cannot use ASSERT macros, so failures are recorded with EXPECT and an empty string stands in
    // for the missing value.
    std::string signature_for(std::string_view document) {
        auto message = signed_message(document);
        EXPECT_TRUE(message) << message.error();
        auto signature = sign_canonical(message.value_or(""), key.get());
        EXPECT_TRUE(signature) << signature.error();
        return base64_encode(signature.value_or(""), Base64Alphabet::Standard,
                             Base64Padding::Canonical);
    }

    struct Outcome {
        vxr::Result<Manifest> result;
        std::string log;
    };
    // A null other_key means the fixture's own public key. The policy defaults to Refuse, so a
    // test has to ask for unsigned documents to be accepted.
    Outcome verify(std::string_view bytes, UnsignedManifests policy = UnsignedManifests::Refuse,
                   const Ed25519PublicKey* other_key = nullptr) {
        // Capture starts just before the call and ends right after it, so the log holds the output
        // of this one verification. Only one stderr capture can be active at a time.
        testing::internal::CaptureStderr();
        auto result = verify_manifest(bytes, other_key ? *other_key : public_key, policy);
        return {std::move(result), testing::internal::GetCapturedStderr()};
    }

    EvpPkeyPtr key;
    Ed25519PublicKey public_key{};
};

// Members without the outer braces, so a test can put a signature before or after them. It is all
// on one line, which lets expected error columns be computed from its size.
const std::string kBody =
    R"("version":"1.0","build_time":"2026-01-01T00:00:00Z","base_url":null,)"
    R"("files":{"packed/world.dat":{"hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08","size":1048576,)"
    R"("signature":"nested members called signature stay signed"}},"deleted_files":["old.dat"],"extra":1E2)";

TEST_F(SignedManifest, VerifiesRegardlessOfLayoutOrderAndEscapes) {
    const std::string sig = signature_for("{" + kBody + "}");
    const std::string layouts[] = {
        "{" + kBody + ",\"signature\":\"" + sig + "\"}",
        "{\"signature\":\"" + sig + "\",\n  " + kBody + "\n}\n",
        // Other member order, an escaped letter, another spelling of the same number.
        R"({"extra":100.0,"deleted_files":["old.dat"],"signature":")" + sig +
            R"(","files":{"packed/world.dat":{"size":1048576,"signature":"nested members called signature stay signed",)"
            R"("hash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"}},)"
            R"("base_url":null,"build_time":"2026-01-01T00:00:00Z","version":"1.\u0030"})",
    };
    for (const auto& document : layouts) {
        auto [result, log] = verify(document);
        ASSERT_TRUE(result) << document << "\n" << result.error();
        EXPECT_EQ(log, "[LAUNCHER] Manifest signature verified OK\n");
        EXPECT_EQ(result->version, "1.0");
        EXPECT_EQ(result->files.at("packed/world.dat").size, 1048576u);
    }
}

TEST_F(SignedManifest, SignManifestDocumentRoundTrip) {
    // The document already carries a signature, "old", which has to be replaced and must not enter
    // the signed message.
    auto signed_text = sign_manifest_document("{\"signature\":\"old\"," + kBody + "}", key.get());
    ASSERT_TRUE(signed_text) << signed_text.error();
    // Ed25519 signatures are deterministic, so signing the body again gives the same text to
    // compare. The tail begins with the closing quote of a text value although kBody ends in the
    // number 1E2, so members are not written in their input order.
    EXPECT_TRUE(signed_text->ends_with("\",\n  \"signature\": \"" +
                                       signature_for("{" + kBody + "}") + "\"\n}"))
        << *signed_text;
    auto [result, log] = verify(*signed_text);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, parse_manifest("{" + kBody + "}").value());
}

TEST_F(SignedManifest, ChangedContentIsTampering) {
    const std::string sig = signature_for("{" + kBody + "}");
    const std::pair<std::string, std::string> edits[] = {
        {"9f86d0", "9f86d1"},    // one hex digit of a hash
        {"1048576", "1048577"},  // a size
        {"1E2", "1E3"},          // an unknown member still counts
        {"stay signed", "stay"}, // a nested "signature" member is part of the message
        {"\"old.dat\"", "\"old.dat\",\"x\""},
    };
    // Each edit changes the first match in a fresh copy of the body, while the signature stays
    // that of the original. The "from" text must occur in kBody, or replace throws on the npos
    // position.
    for (const auto& [from, to] : edits) {
        std::string body = kBody;
        body.replace(body.find(from), from.size(), to);
        auto [result, log] = verify("{" + body + ",\"signature\":\"" + sig + "\"}");
        ASSERT_FALSE(result) << "edit " << from << " -> " << to;
        EXPECT_EQ(result.error(), "Manifest signature verification FAILED - possible tampering!")
            << "edit " << from << " -> " << to;
        // An empty log shows that the success line is not written before the signature check has
        // failed.
        EXPECT_EQ(log, "") << "edit " << from << " -> " << to;
    }
    // Signed by another key.
    auto other = generate_ed25519_key();
    ASSERT_TRUE(other);
    auto other_public = raw_public_key(other->get()).value();
    // Here the document is intact and only the key differs. The error is the same as for edited
    // content, so the text does not tell the two causes apart.
    auto [result, log] = verify("{" + kBody + ",\"signature\":\"" + sig + "\"}",
                                UnsignedManifests::Refuse, &other_public);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Manifest signature verification FAILED - possible tampering!");
}

TEST_F(SignedManifest, FailureTextsInCheckOrder) {
    const std::string sig64 = signature_for("{" + kBody + "}");
    // 63 bytes encode to 84 symbols with no padding. 65 bytes encode to 88 characters, just as 64
    // do, so only the decoded length can expose that case.
    const std::string b64_63 =
        base64_encode(std::string(63, 'x'), Base64Alphabet::Standard, Base64Padding::Canonical);
    const std::string b64_65 =
        base64_encode(std::string(65, 'x'), Base64Alphabet::Standard, Base64Padding::Canonical);
    const Ed25519PublicKey bad_key =
        key_from_hex("0200000000000000000000000000000000000000000000000000000000000000");
    std::string sig_unpadded = sig64;
    sig_unpadded.pop_back(); // 64 bytes encode to 86 symbols and "=="

    struct Row {
        std::string document;
        bool bad_public_key;
        std::string error;
    };
    // The argument goes into the JSON text as it is, so a newline has to be passed as a backslash
    // and n, which the parser turns into byte 10.
    auto with = [&](const std::string& signature) {
        return "{" + kBody + ",\"signature\":\"" + signature + "\"}";
    };
    // Most rows also use a key that cannot be loaded, so an earlier error in the expected text
    // proves that its check runs before the key is loaded. The correct sig64 gets as far as the
    // key error. The last row decodes to 64 bytes and has a good key, so it fails only in the
    // verification itself.
    const Row rows[] = {
        {"{" + kBody, true,
         "Invalid manifest JSON: EOF while parsing an object at line 1 column " +
             std::to_string(1 + kBody.size())},
        {"{\"signature\":\"x\"} x", true,
         "Invalid manifest JSON: trailing characters at line 1 column 19"},
        // Encoding is checked before length, length before canonical form and key.
        {with(sig_unpadded), true, "Invalid signature encoding: Invalid padding"},
        {with("-" + sig64.substr(1)), true,
         "Invalid signature encoding: Invalid symbol 45, offset 0."},
        {with(sig64 + "\\n"), true, "Invalid signature encoding: Invalid symbol 10, offset 88."},
        {with(b64_63), true, "Invalid signature format: signature error"},
        {with(b64_65), true, "Invalid signature format: signature error"},
        {with(""), true, "Invalid signature format: signature error"},
        {with(sig64), true, "Invalid public key: signature error"},
        {with(std::string(86, 'A') + "=="), false,
         "Manifest signature verification FAILED - possible tampering!"},
    };
    // Even the lenient policy refuses every row: it excuses a missing signature, not a malformed
    // or wrong one, and no warning is logged.
    for (const auto& row : rows) {
        auto [result, log] = verify(row.document, UnsignedManifests::AcceptWithWarning,
                                    row.bad_public_key ? &bad_key : nullptr);
        ASSERT_FALSE(result) << row.document;
        EXPECT_EQ(result.error(), row.error) << row.document;
        EXPECT_EQ(log, "") << row.document;
    }
}

TEST_F(SignedManifest, UnsignedDocuments) {
    // A signature member that is not a string counts as no signature at all, whatever its type. In
    // the last document a correct signature is followed by null, and the document is still
    // unsigned.
    const std::string valid[] = {
        "{" + kBody + "}",
        "{" + kBody + ",\"signature\":null}",
        "{" + kBody + ",\"signature\":42}",
        "{" + kBody + ",\"signature\":{\"value\":\"abc\"}}",
        "{" + kBody + ",\"signature\":[\"abc\"]}",
        // The last of repeated names decides.
        "{" + kBody + ",\"signature\":\"" + signature_for("{" + kBody + "}") +
            "\",\"signature\":null}",
    };
    for (const auto& document : valid) {
        auto accepted = verify(document, UnsignedManifests::AcceptWithWarning);
        ASSERT_TRUE(accepted.result) << document << "\n" << accepted.result.error();
        EXPECT_EQ(accepted.log,
                  "[LAUNCHER] WARNING: Manifest is not signed - accepting during transition\n");
        EXPECT_EQ(accepted.result->deleted_files, std::vector<std::string>{"old.dat"});

        // The same bytes under Refuse give an error and no warning, so the policy alone decides
        // the outcome.
        auto refused = verify(document, UnsignedManifests::Refuse);
        ASSERT_FALSE(refused.result) << document;
        EXPECT_EQ(refused.result.error(), "Manifest is not signed");
        EXPECT_EQ(refused.log, "");
    }

    // These have no signature string and are no manifests either. In the last one, column 18 is
    // the closing brace, where the object ends without a version.
    const std::pair<std::string, std::string> not_manifests[] = {
        {"[1,2]", "Failed to parse manifest: invalid type: sequence, expected struct Manifest at "
                  "line 1 column 1"},
        {"\"text\"", "Failed to parse manifest: invalid type: string \"text\", expected struct "
                     "Manifest at line 1 column 1"},
        {"{\"signature\":null}",
         "Failed to parse manifest: missing field `version` at line 1 column 18"},
    };
    // The warning is logged before the record is parsed, so it appears even though parsing then
    // fails. Under Refuse the missing signature is reported first and the parse error never shows.
    for (const auto& [document, error] : not_manifests) {
        auto accepted = verify(document, UnsignedManifests::AcceptWithWarning);
        ASSERT_FALSE(accepted.result) << document;
        EXPECT_EQ(accepted.result.error(), error);
        EXPECT_EQ(accepted.log,
                  "[LAUNCHER] WARNING: Manifest is not signed - accepting during transition\n");
        auto refused = verify(document, UnsignedManifests::Refuse);
        ASSERT_FALSE(refused.result);
        EXPECT_EQ(refused.result.error(), "Manifest is not signed");
    }
}

TEST_F(SignedManifest, DuplicateVersionVerifiesThenFailsToParse) {
    // The name "version" now occurs twice. The second one ends at column 26: the brace, the first
    // member and its comma take 17 characters, and the quoted name takes 9 more.
    const std::string document = "{\"version\":\"0.9\"," + kBody + "}";
    // Drops the closing brace to append the signature, which leaves the earlier columns as they
    // were.
    const std::string signed_document = document.substr(0, document.size() - 1) +
                                        ",\"signature\":\"" + signature_for(document) + "\"}";
    auto [result, log] = verify(signed_document);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "Failed to parse manifest: duplicate field `version` at line 1 column 26");
    // The success line stays in the log although the call fails, because the signature does match
    // and only the later parse rejects the record.
    EXPECT_EQ(log, "[LAUNCHER] Manifest signature verified OK\n");
}

// A large manifest's record is read while its signature is checked: the outcome and its text
// must be those of the checks made one after another, whatever finishes first.
TEST_F(SignedManifest, LargeManifestsKeepTheOrderOfChecks) {
    // Each size equals its entry's index, so the edits below can pick out one entry by its size.
    std::string files;
    for (int i = 0; i < 3000; ++i) // some 400 KB, well past what is read on one core
        files += (i ? ",\"" : "\"") + std::string("data/region/chunk_") + std::to_string(i) +
                 ".dat\":{\"hash\":"
                 "\"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08\"," +
                 "\"size\":" + std::to_string(i) + "}";
    const std::string body =
        R"("version":"1.0","build_time":"2026-01-01T00:00:00Z","files":{)" + files + "}";
    const std::string good =
        "{" + body + R"(,"signature":")" + signature_for("{" + body + "}") + "\"}";
    // Guards the point of this test: if the entries were made shorter, the document could fall
    // back to the size handled on one core.
    ASSERT_GT(good.size(), 300'000u);

    auto [result, log] = verify(good);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(log, "[LAUNCHER] Manifest signature verified OK\n");
    // The record must equal that of a plain parse of the same bytes, with no entry lost.
    EXPECT_EQ(*result, parse_manifest(good).value());
    EXPECT_EQ(result->files.size(), 3000u);

    // A signed record that is not a manifest: a size that is text, far into the document.
    std::string bad_record = body;
    // Both texts are 11 characters long, so the document keeps its length. The result is signed
    // afresh, which leaves the wrong type as its only defect.
    bad_record.replace(bad_record.rfind("\"size\":2999"), 11, "\"size\":\"29\"");
    const std::string signed_bad =
        "{" + bad_record + R"(,"signature":")" + signature_for("{" + bad_record + "}") + "\"}";
    // Supplies the expected error text, position included, so it has to parse the very document
    // that is verified below.
    auto record_error = parse_checked_manifest(signed_bad);
    ASSERT_FALSE(record_error);

    std::string tampered = good;
    // The closing brace limits the match to entry 17, not 170 or 1700. The new size is just as
    // valid, so the record still parses and only the signature can give the change away.
    tampered.replace(tampered.find("\"size\":17}"), 10, "\"size\":18}");
    // Without the last brace the input ends inside the object, so the error column equals the
    // length of the text.
    std::string truncated = good.substr(0, good.size() - 1);
    std::string unsigned_text = "{" + body + "}";
    struct Row {
        std::string_view what;
        // Rows refer to the large documents instead of copying them, so the named strings above
        // must outlive the table.
        const std::string& document;
        std::string error;
        std::string log;
    };
    const Row rows[] = {
        {"record error", signed_bad, "Failed to parse manifest: " + record_error.error(),
         "[LAUNCHER] Manifest signature verified OK\n"},
        {"tampered", tampered, "Manifest signature verification FAILED - possible tampering!", ""},
        {"broken JSON", truncated,
         "Invalid manifest JSON: EOF while parsing an object at line 1 column " +
             std::to_string(truncated.size()),
         ""},
        {"unsigned", unsigned_text, "Manifest is not signed", ""},
    };
    // Each row must give one fixed error and log on every run. For the record error the success
    // line is expected too, since the signature is judged before the record's failure is reported.
    for (const Row& row : rows) {
        auto [refused, said] = verify(row.document);
        ASSERT_FALSE(refused) << row.what;
        EXPECT_EQ(refused.error(), row.error) << row.what;
        EXPECT_EQ(said, row.log) << row.what;
    }
}

} // namespace
