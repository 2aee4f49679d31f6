#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/read_file.hpp"
#include "transfer/body_pipeline.hpp"

namespace vxr::transfer {
namespace {

namespace fs = std::filesystem;

// Bytes that differ from block to block, so a block written twice or out of order shows.
std::string patterned(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
    return body;
}

struct PipelineCase {
    const char* label;
    std::size_t before;       // bytes already in the file (and the hash) when the body starts
    std::size_t size;         // bytes pushed
    std::size_t piece;        // the size of each push
    std::size_t expected = 0; // what the body was said to hold; 0: `size`
};

// Whatever the sizes, the file holds exactly what was there plus what was pushed, in order,
// and the hash covers the same bytes.
TEST(BodyPipeline, WritesAndHashesEveryByteInOrder) {
    constexpr std::size_t kBlock = 256 * 1024;
    const PipelineCase cases[] = {
        {"empty", 0, 0, 1},
        {"one byte", 0, 1, 1},
        {"less than a block", 0, kBlock - 1, 65536},
        {"exactly a block", 0, kBlock, 65536},
        {"a block and a byte", 0, kBlock + 1, 65536},
        {"many blocks, odd pieces", 0, 9 * kBlock + 7, 65521},
        {"pieces larger than a block", 0, 6 * kBlock + 3, 3 * kBlock + 1},
        {"after a resumed part", 100'000, 3 * kBlock + 5, 16384},
        {"more than was expected", 0, 3 * kBlock + 9, 65536, 1000},
        {"less than was expected", 0, kBlock / 2, 65536, 10 * kBlock},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path file =
            fs::temp_directory_path() / ("vxr-pipeline-" + std::to_string(::getpid()));
        const std::string all = patterned(c.before + c.size);
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << all.substr(0, c.before);
        }
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Sha256 sha;
        sha.update(std::string_view(all).substr(0, c.before));
        {
            BodyPipeline body(fd, sha, c.expected ? c.expected : c.size);
            for (std::size_t at = c.before; at < all.size(); at += c.piece)
                ASSERT_FALSE(body.push(std::string_view(all).substr(at, c.piece)));
            EXPECT_FALSE(body.finish());
        }
        ::close(fd);
        EXPECT_EQ(sha.finish_hex(), sha256_hex(all));
        EXPECT_EQ(test::read_file(file), all);
        fs::remove(file);
    }
}

// A write that fails is reported by a later push or at the end, never lost; the hash thread
// still finishes, so nothing waits for ever.
TEST(BodyPipeline, AWriteErrorIsReported) {
    for (std::size_t size : {std::size_t{10}, std::size_t{5u << 20}}) {
        SCOPED_TRACE(size);
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); // not open for writing
        ASSERT_GE(fd, 0);
        Sha256 sha;
        std::error_code first;
        {
            BodyPipeline body(fd, sha, size);
            const std::string piece(65536, 'x');
            for (std::size_t at = 0; at < size && !first; at += piece.size())
                first = body.push(std::string_view(piece).substr(0, size - at));
            const std::error_code last = body.finish();
            EXPECT_EQ(last, std::make_error_code(std::errc::bad_file_descriptor));
            if (first) {
                EXPECT_EQ(first, last);
            }
        }
        ::close(fd);
    }
}

} // namespace
} // namespace vxr::transfer
