/*
 * Checks SHA-256 digests against one shared table of known messages, by three routes: a single
 * call, an object fed in steps, and a file on disk. In memory, each message goes in whole, then in
 * pieces, then whole again through the same object. The last test pins the error texts for a
 * missing path and for a directory.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "transfer/digest.hpp"

namespace {

using vxr::transfer::file_digest_hex;
using vxr::transfer::Sha256;
using vxr::transfer::sha256_hex;

// FIPS 180-2 appendix B test vectors (plus the empty message).
struct Vector {
    std::string message;
    std::string digest;
};
const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

std::filesystem::path temp_file(const std::string& name) {
    return std::filesystem::temp_directory_path() /
           ("vxr_digest_test_" + std::to_string(::getpid()) + "_" + name);
}

TEST(Sha256, PublishedVectorsWholeAndInPieces) {
    for (const auto& v : kVectors) {
        EXPECT_EQ(sha256_hex(v.message), v.digest) << "message length " << v.message.size();
        Sha256 hash;
        // Seven does not divide the 64-byte SHA-256 block, so in the longest message pieces
        // straddle blocks: the tenth covers bytes 63 to 69. The empty message skips the loop, so
        // finish_hex runs without any update.
        for (std::size_t i = 0; i < v.message.size(); i += 7)
            hash.update(std::string_view(v.message).substr(i, 7));
        EXPECT_EQ(hash.finish_hex(), v.digest) << "pieces, message length " << v.message.size();
        // finish_hex starts over, so the object is reusable.
        hash.update(v.message);
        EXPECT_EQ(hash.finish_hex(), v.digest) << "reuse, message length " << v.message.size();
    }
}

TEST(FileDigest, PublishedVectorsFromDisk) {
    for (std::size_t i = 0; i < std::size(kVectors); ++i) {
        auto path = temp_file(std::to_string(i));
        {
            // The inner scope closes and so flushes the stream before the file is hashed.
            std::ofstream out(path, std::ios::binary);
            out << kVectors[i].message;
        }
        auto digest = file_digest_hex(path);
        // Removed before the assertions, because a failing ASSERT_TRUE returns at once and would
        // leave the file behind.
        std::filesystem::remove(path);
        ASSERT_TRUE(digest) << "vector " << i << ": " << digest.error();
        EXPECT_EQ(*digest, kVectors[i].digest) << "vector " << i;
    }
}

TEST(FileDigest, ErrorsAreTheSystemTexts) {
    auto missing = file_digest_hex(temp_file("does_not_exist"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");

    auto directory = file_digest_hex(std::filesystem::temp_directory_path());
    ASSERT_FALSE(directory);
    EXPECT_EQ(directory.error(), "Is a directory");
}

} // namespace
