// The record of verified files: what it keeps survives the round trip, damage of any kind is
// refused, and what it vouches for follows the digest and the racy margin.

#include <cctype>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "transfer/digest.hpp"
#include "update/verified_record.hpp"

namespace vxr::update {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

// Builds an entry whose digest and size really belong to the content. The two times differ by 7
// ns, so a codec that mixed them up would fail the round-trip comparison.
VerifiedFile file_of(std::string_view content, std::uint64_t inode, std::int64_t changed_ns) {
    VerifiedFile f;
    f.digest = *transfer::digest_from_hex(transfer::sha256_hex(content));
    f.identity = {static_cast<dev_t>(2049), static_cast<ino_t>(inode),
                  static_cast<off_t>(content.size()), changed_ns - 7, changed_ns};
    return f;
}

// Gathers values that strain the format: a key with non-ASCII letters, one with a backslash and a
// space, an empty file, an inode wider than 32 bits and a negative change time. The trust test
// below depends on the "packed/world.dat" entry.
VerifiedRecord sample() {
    VerifiedRecord r;
    r.dir_device = 2049;
    r.dir_inode = 77;
    r.written_ns = 1'700'000'000 * kSecond;
    r.files.emplace("vxr-client", file_of("client", 11, r.written_ns - 60 * kSecond));
    r.files.emplace("packed/world.dat", file_of("world", 12, r.written_ns - 5 * kSecond));
    r.files.emplace("data/\xC3\xA9t\xC3\xA9.ini", file_of("", 13, r.written_ns - kSecond));
    r.files.emplace("packed\\back slash", file_of("x", 0xFFFF'FFFF'FFFFull, -3));
    return r;
}

TEST(VerifiedRecordFormat, WhatIsWrittenReadsBackTheSame) {
    // The default record is included because a record without files must also survive the round
    // trip.
    for (const VerifiedRecord& r : {VerifiedRecord{}, sample()}) {
        auto back = decode_verified_record(encode_verified_record(r));
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, r);
    }
}

TEST(VerifiedRecordFormat, EveryShorterPrefixAndEveryFlippedByteIsRefused) {
    const std::string whole = encode_verified_record(sample());
    // Stops one byte short of the whole, which is the one length that must be accepted.
    for (std::size_t n = 0; n < whole.size(); ++n)
        EXPECT_FALSE(decode_verified_record(std::string_view(whole).substr(0, n)).has_value())
            << "the first " << n << " of " << whole.size() << " bytes";
    for (std::size_t i = 0; i < whole.size(); ++i) {
        std::string flipped = whole;
        // XOR with 0x20 flips exactly one bit, so the byte is certain to differ whatever it held.
        flipped[i] = static_cast<char>(flipped[i] ^ 0x20);
        EXPECT_FALSE(decode_verified_record(flipped).has_value()) << "byte " << i << " changed";
    }
}

TEST(VerifiedRecordFormat, DamageIsNamed) {
    const std::string whole = encode_verified_record(sample());
    struct Case {
        const char* label;
        std::string bytes;
        const char* error;
    };
    // The rows follow the damage from coarse to fine. The foreign text is 200 bytes long so that
    // it gets past the header-length error, and the torn record keeps its full length so that only
    // the checksum can give it away.
    const Case cases[] = {
        {"empty", "", "empty"},
        {"a few bytes", "VXRV", "truncated header"},
        {"foreign", std::string(200, 'n'), "not a record of verified files"},
        {"torn", whole.substr(0, whole.size() - 40) + std::string(40, '\0'), "checksum mismatch"},
        {"bytes after it", whole + "x", "checksum mismatch"},
    };
    for (const auto& c : cases) {
        auto got = decode_verified_record(c.bytes);
        ASSERT_FALSE(got.has_value()) << c.label;
        EXPECT_EQ(got.error(), c.error) << c.label;
    }
}

TEST(VerifiedRecordFormat, AHundredThousandEntriesStayCompactAndLoadQuickly) {
    VerifiedRecord r;
    r.written_ns = 1'700'000'000 * kSecond;
    // Spreads the files over 100 directories of 1000 each: entry 12345 is
    // "packed/area_12/chunk_12345.dat".
    for (std::uint64_t i = 0; i < 100'000; ++i)
        r.files.emplace("packed/area_" + std::to_string(i / 1000) + "/chunk_" + std::to_string(i) +
                            ".dat",
                        file_of(std::to_string(i), i, r.written_ns - 10 * kSecond));
    const std::string bytes = encode_verified_record(r);
    // 6 MiB over 100,000 entries leaves about 62 bytes for each, key included. Digests stored as
    // 64 hex characters would already break this bound.
    EXPECT_LT(bytes.size(), std::size_t{6} << 20);
    // Only decoding is timed; building the record and encoding it stay outside the measurement.
    const auto began = std::chrono::steady_clock::now();
    auto back = decode_verified_record(bytes);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->files.size(), r.files.size());
    // A bound on a correctness run under sanitizers, not a speed target.
    EXPECT_LT(took, std::chrono::seconds(5));
}

// Trust needs three things at once: the key is recorded, the digest text matches exactly, and the
// file last changed more than the racy margin before the record was written.
TEST(VerifiedRecordTrust, ANonRacyEntryWithTheManifestsDigestIsTrusted) {
    const VerifiedRecord r = sample();
    const std::string world = transfer::sha256_hex("world");
    struct Case {
        const char* label;
        std::string key;
        std::string hash;
        std::int64_t changed_before_writing; // nanoseconds
        bool trusted;
    };
    // The margin is exclusive: a change exactly kRacyMarginNs before writing is refused, and one
    // nanosecond more is trusted. A negative value puts the change after the writing.
    const Case cases[] = {
        {"old and right", "packed/world.dat", world, 5 * kSecond, true},
        {"another digest", "packed/world.dat", transfer::sha256_hex("other"), 5 * kSecond, false},
        {"the digest in capitals", "packed/world.dat",
         [&] {
             // The same digest in other letters must not match, which shows that the comparison is
             // case-sensitive.
             std::string up = world;
             for (char& ch : up)
                 ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return up;
         }(),
         5 * kSecond, false},
        {"not recorded", "packed/other.dat", world, 5 * kSecond, false},
        {"changed just past the margin", "packed/world.dat", world, kRacyMarginNs + 1, true},
        {"changed at the margin", "packed/world.dat", world, kRacyMarginNs, false},
        {"changed as it was written", "packed/world.dat", world, 0, false},
        {"changed after it was written", "packed/world.dat", world, -kSecond, false},
    };
    for (const auto& c : cases) {
        // Each case works on its own copy, so one case's shifted time cannot leak into the next.
        // The shift goes to "packed/world.dat" even when the case asks for another key.
        VerifiedRecord shifted = r;
        shifted.files.at("packed/world.dat").identity.changed_ns =
            r.written_ns - c.changed_before_writing;
        const auto got = trusted_identity(shifted, c.key, c.hash);
        EXPECT_EQ(got.has_value(), c.trusted) << c.label;
        if (got) {
            // The caller gets the recorded identity back, including the shifted change time, and
            // not merely a yes.
            EXPECT_EQ(*got, shifted.files.at(c.key).identity) << c.label;
        }
    }
}

} // namespace
} // namespace vxr::update
