/*
 * Content-defined chunking is checked from the cutter up to the stored form: where cuts fall, how
 * a list of chunks is written and parsed, and how a stored chunk is expanded and verified. Data
 * comes from fixed seeds, runs of zeros and repetitive text, so results repeat from run to run.
 * Helpers cut that data into spans, and the list tests build their lists from the same spans.
 * Refusals are compared by exact error text, which shows which check turned the input away.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "transfer/chunk_store.hpp"
#include "transfer/chunker.hpp"
#include "transfer/digest.hpp"

namespace {

using namespace vxr::transfer;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Deterministic bytes without structure (SplitMix64), so a failure replays exactly.
std::string pseudo_random(std::size_t size, std::uint64_t seed) {
    std::string out(size, '\0');
    std::uint64_t state = seed;
    // Each round produces eight bytes and the last one may be cut: for a size of 17 the third
    // round copies just 1 byte, so nothing is written past the end.
    for (std::size_t i = 0; i < size; i += 8) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, size - i));
    }
    return out;
}

// The span borrows the bytes, so the string behind the view must outlive it.
std::span<const unsigned char> bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

Sha256Digest digest_of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish();
}

// The chunks of `data` as cut_chunks finds them when `read` hands over at most `block` bytes
// at a time.
std::vector<ChunkSpan> chunks_of(std::string_view data, std::size_t block = kMiB) {
    std::size_t at = 0;
    // Serves at most `block` bytes a call and moves `at` forward. Once the data is used up the
    // minimum is 0, and that empty read is how the end is signalled.
    auto read = [&](std::span<unsigned char> into) -> vxr::Result<std::size_t> {
        const std::size_t n = std::min({into.size(), block, data.size() - at});
        std::memcpy(into.data(), data.data() + at, n);
        at += n;
        return n;
    };
    std::vector<ChunkSpan> out;
    auto done = cut_chunks(read, [&](const ChunkSpan& c) { out.push_back(c); });
    // An expectation and not an assertion, because the fatal form returns without a value and
    // cannot be used in a function that returns one.
    EXPECT_TRUE(done) << done.error();
    return out;
}

// Where the cutter alone ends chunks when fed `block` bytes per call.
std::vector<std::uint64_t> cut_ends(std::string_view data, std::size_t block) {
    ChunkCutter cutter;
    std::vector<std::uint64_t> ends;
    std::uint64_t at = 0;
    while (at < data.size()) {
        auto piece = bytes_of(data.substr(at, block));
        while (!piece.empty()) {
            // A call may take less than it was offered, since it stops at a cut, so the rest of
            // the piece is fed again. The loop relies on each call taking at least one byte of a
            // non-empty piece.
            const auto step = cutter.feed(piece);
            at += step.taken;
            piece = piece.subspan(step.taken);
            if (step.cut)
                ends.push_back(at);
        }
    }
    return ends;
}

// Checks that spans tile `data` in order, each holding the bytes its digest names.
void expect_tiles(const std::vector<ChunkSpan>& chunks, std::string_view data) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        // The running offset rules out gaps and overlaps, and the total after the loop rules out a
        // missing tail. A failed assertion leaves this helper only; the calling test carries on.
        ASSERT_EQ(chunks[i].offset, offset) << "chunk " << i;
        EXPECT_EQ(chunks[i].digest, digest_of(data.substr(offset, chunks[i].size)))
            << "chunk " << i;
        offset += chunks[i].size;
    }
    EXPECT_EQ(offset, data.size());
}

// Random bytes with a long run of zeros between, so both the hash condition and the largest
// size end chunks.
std::string mixed_data() {
    return pseudo_random(600 * 1024, 1) + std::string(600 * 1024, '\0') +
           pseudo_random(300 * 1024 + 17, 2);
}

TEST(ChunkCutter, EveryChunkButTheLastIsWithinTheSizes) {
    for (const std::string& data : {pseudo_random(4 * kMiB + 123, 7), mixed_data()}) {
        const auto chunks = chunks_of(data);
        expect_tiles(chunks, data);
        ASSERT_GT(chunks.size(), 2u);
        // The last chunk is left out because the end of the data closes it, wherever that falls,
        // so the minimum does not bind it. Writing i + 1 < size also avoids an unsigned
        // subtraction that would wrap on an empty list.
        for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
            EXPECT_GE(chunks[i].size, kChunkSizes.min) << "chunk " << i;
            EXPECT_LE(chunks[i].size, kChunkSizes.max) << "chunk " << i;
        }
        EXPECT_GE(chunks.back().size, 1u);
        EXPECT_LE(chunks.back().size, kChunkSizes.max);
    }
}

// The average is the one named, not the minimum plus it: what a patch fetches around each
// edit and the length of every list follow from it. 512 chunks or so: the mean of so many is
// within a few percent of the expected one.
TEST(ChunkCutter, OnRandomBytesTheAverageChunkIsTheNamedAverage) {
    // The seed is fixed, so the mean is the same on each run and the ten percent margin cannot
    // fail by chance. The last chunk may be short, but it hardly moves the mean among so many.
    const std::string data = pseudo_random(32 * kMiB, 3);
    const auto chunks = chunks_of(data);
    const double mean = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
    EXPECT_GT(mean, 0.9 * kChunkSizes.average);
    EXPECT_LT(mean, 1.1 * kChunkSizes.average);
}

// The cutter keeps its state between calls: any split of the same stream cuts the same.
TEST(ChunkCutter, BlockSplitsDoNotMoveTheCuts) {
    const std::string data = mixed_data();
    const auto whole = cut_ends(data, data.size());
    ASSERT_GT(whole.size(), 4u);
    // Blocks of one byte force all state to be carried across every position, and 7 puts block
    // edges at odd places. Both must match the stream fed in a single piece.
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, kMiB})
        EXPECT_EQ(cut_ends(data, block), whole) << "blocks of " << block;

    // The same property one level up: short reads through cut_chunks must change neither spans nor
    // digests, so hashing has to carry over between reads as well.
    const auto reference = chunks_of(data);
    for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{65536} + 3}) {
        const auto chunks = chunks_of(data, block);
        ASSERT_EQ(chunks.size(), reference.size()) << "reads of " << block;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].offset, reference[i].offset) << "reads of " << block;
            EXPECT_EQ(chunks[i].size, reference[i].size) << "reads of " << block;
            EXPECT_EQ(chunks[i].digest, reference[i].digest) << "reads of " << block;
        }
    }
    // Ties the two levels together: the ends of the chunks must be the cutter's own cuts. Dropping
    // the last end is right only while the sample data does not itself finish on a cut, which
    // matters when changing the sizes in mixed_data.
    std::vector<std::uint64_t> ends;
    for (const auto& c : reference)
        ends.push_back(c.offset + c.size);
    // The last chunk ends with the data, not with a cut.
    ends.pop_back();
    EXPECT_EQ(ends, whole);
}

// The point of cutting by content: an edit changes only the chunks near it, and the chunks
// after it come back under the same digests, merely moved.
TEST(ChunkCutter, AnEditChangesOnlyTheChunksNearIt) {
    const std::string base = pseudo_random(4 * kMiB, 11);
    const std::size_t at = 2 * kMiB + 12345;
    struct Edit {
        const char* name;
        std::string edited;
        std::size_t removed; // bytes of `base` replaced at `at`
        std::size_t added;
    };
    const Edit edits[] = {
        {"insert", base.substr(0, at) + std::string(100, 'x') + base.substr(at), 0, 100},
        {"delete", base.substr(0, at) + base.substr(at + 100), 100, 0},
        {"overwrite", base.substr(0, at) + std::string(100, 'x') + base.substr(at + 100), 100, 100},
    };
    const auto before = chunks_of(base);
    for (const auto& edit : edits) {
        const auto after = chunks_of(edit.edited);
        expect_tiles(after, edit.edited);
        // Chunks of the original fall into three groups: those ending at or before the edit, those
        // starting at least one largest chunk past it, and those between. The first two must
        // reappear; the third may change freely and is not checked.
        std::size_t kept_before = 0, kept_after = 0;
        for (const auto& chunk : before) {
            if (chunk.offset + chunk.size <= at) {
                // Cuts depend only on the bytes up to them.
                const bool same = std::any_of(after.begin(), after.end(), [&](const ChunkSpan& c) {
                    return c.offset == chunk.offset && c.digest == chunk.digest;
                });
                EXPECT_TRUE(same) << edit.name << ": chunk at " << chunk.offset;
                ++kept_before;
            } else if (chunk.offset >= at + edit.removed + kChunkSizes.max) {
                // Where the old chunk should now start. One at 3,000,000 is expected at 3,000,100
                // after the insert, at 2,999,900 after the delete and in place after the
                // overwrite. The subtraction cannot wrap, as the offset is already past the
                // removed bytes.
                const std::uint64_t moved = chunk.offset - edit.removed + edit.added;
                const bool same = std::any_of(after.begin(), after.end(), [&](const ChunkSpan& c) {
                    return c.offset == moved && c.digest == chunk.digest;
                });
                EXPECT_TRUE(same) << edit.name << ": chunk at " << chunk.offset;
                ++kept_after;
            }
        }
        // Both sides of the edit held chunks to compare.
        EXPECT_GT(kept_before, 4u) << edit.name;
        // Without these counts the test would pass even if no chunk had qualified for comparison.
        EXPECT_GT(kept_after, 4u) << edit.name;
    }
}

// No content cut falls inside a run of zeros, so the largest size has to end each chunk: four full
// ones, then the remaining 1000 bytes. Empty data gives no chunk at all rather than one empty
// chunk, which a list would not be allowed to hold.
TEST(ChunkCutter, ZerosAreCutAtTheLargestSize) {
    const std::string zeros(4 * kChunkSizes.max + 1000, '\0');
    const auto chunks = chunks_of(zeros);
    ASSERT_EQ(chunks.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(chunks[i].size, kChunkSizes.max) << "chunk " << i;
    EXPECT_EQ(chunks[4].size, 1000u);
    EXPECT_TRUE(chunks_of("").empty());
}

TEST(CutFile, OneReadGivesTheWholeDigestAndTheChunks) {
    const std::string data = mixed_data();
    // The process id keeps test processes running at the same time from using one file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("vxr_chunk_store_test_" + std::to_string(::getpid()));
    {
        // The stream lives in its own block so that it is flushed and closed before the file is
        // read through the descriptor.
        std::ofstream out(path, std::ios::binary);
        out << data;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto cut = cut_file(fd);
    ::close(fd);
    // The file is removed before the result is asserted, so a failed cut leaves nothing behind in
    // the temporary folder.
    std::filesystem::remove(path);
    ASSERT_TRUE(cut) << cut.error();
    EXPECT_EQ(cut->digest, sha256_hex(data));
    const auto expected = chunks_of(data);
    ASSERT_EQ(cut->chunks.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(cut->chunks[i].digest, expected[i].digest) << "chunk " << i;
}

// A list as the publisher makes it: every chunk of `data`, stored compressed when that is
// smaller.
ChunkList list_of(std::string_view data) {
    ChunkList list;
    list.file_size = data.size();
    for (const auto& chunk : chunks_of(data)) {
        auto frame = compress_chunk(bytes_of(data.substr(chunk.offset, chunk.size)), 3);
        EXPECT_TRUE(frame) << frame.error();
        // An empty frame means compression did not make the chunk smaller. The chunk then goes in
        // raw, with its stored size equal to its real size; that equality is how a raw entry is
        // told from a compressed one.
        const auto stored = frame->empty() ? chunk.size : static_cast<std::uint32_t>(frame->size());
        list.chunks.push_back({chunk.digest, chunk.size, stored});
    }
    return list;
}

TEST(ChunkList, RoundTrip) {
    // The random half yields chunks that stay raw and the repeated letter yields chunks that
    // compress, so one list carries both kinds. The checks at the end of the test make sure this
    // stays true.
    const std::string data = pseudo_random(300 * 1024, 3) + std::string(300 * 1024, 'a');
    // The list of empty data has no entries, so its bytes are the header alone and must still
    // parse.
    for (const ChunkList& list : {list_of(data), list_of("")}) {
        const std::string bytes = chunk_list_bytes(list);
        EXPECT_EQ(bytes.size(), kChunkListHeaderBytes + kChunkListEntryBytes * list.chunks.size());
        auto back = parse_chunk_list(bytes, list.file_size);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, list);
    }
    // Both kinds of entry are there to round-trip.
    const ChunkList list = list_of(data);
    EXPECT_TRUE(std::any_of(list.chunks.begin(), list.chunks.end(),
                            [](const ChunkEntry& e) { return e.compressed(); }));
    EXPECT_TRUE(std::any_of(list.chunks.begin(), list.chunks.end(),
                            [](const ChunkEntry& e) { return !e.compressed(); }));
}

// The lists a publisher writes, at the launcher's cap: the longest that fits is offered, one
// chunk more is not (a launcher would refuse it and fetch the file whole).
TEST(ChunkList, AListIsOfferedUpToTheLaunchersCapAndNoFurther) {
    // The division rounds down to whole entries, so this many fit beneath the cap together with
    // the header, and one more goes over it.
    const std::uint64_t longest =
        (kMaxChunkListBytes - kChunkListHeaderBytes) / kChunkListEntryBytes;
    struct Case {
        std::uint64_t chunks;
        bool offered;
    };
    for (const Case c : {Case{0, true}, Case{1, true}, Case{longest, true},
                         Case{longest + 1, false}, Case{longest + 1000, false}}) {
        ChunkList list;
        list.sizes = kChunkSizes;
        // One-byte chunks make the file size equal to the count, which keeps the list consistent.
        // Their digests can stay zero because only the length of the written list is tested.
        list.chunks.assign(static_cast<std::size_t>(c.chunks), ChunkEntry{{}, 1, 1});
        list.file_size = c.chunks;
        const std::string bytes = chunk_list_bytes(list);
        EXPECT_EQ(chunk_list_fits(bytes.size()), c.offered)
            << c.chunks << " chunks, " << bytes.size() << " bytes";
    }
}

// Overwrites four bytes in place, lowest byte first: 8192, or 0x2000, becomes 00 20 00 00. The
// string must already reach past at + 3, as nothing here grows it.
void put_u32_at(std::string& bytes, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}
// The same order over eight bytes, for the count field.
void put_u64_at(std::string& bytes, std::size_t at, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Each case makes one change to a valid list or to the file size asked for, and the exact message
// shows which check refused it. Some changes break several rules at once: a size of 0 for chunk 1
// also leaves it stored in more than it holds and the sum short, so the expected text fixes the
// order of the checks too.
TEST(ChunkList, MalformedListsAreRefused) {
    // Three chunks of 1000, 2000 and 3000 bytes; the second stored in 500.
    ChunkList list;
    list.file_size = 6000;
    list.chunks = {
        {digest_of("a"), 1000, 1000}, {digest_of("b"), 2000, 500}, {digest_of("c"), 3000, 3000}};
    const std::string valid = chunk_list_bytes(list);
    // If the unchanged list did not parse, the refusals below would prove nothing.
    ASSERT_TRUE(parse_chunk_list(valid, 6000));
    // Where the fields of the header and of entry 1 are.
    constexpr std::size_t kFormat = 8, kMin = 12, kAverage = 16, kMax = 20, kCount = 32;
    // Entries count from 0, so entry 1 begins one entry past the header. Inside an entry the
    // digest takes 32 bytes, then come the size and the stored size, four bytes each.
    constexpr std::size_t kEntry1 = kChunkListHeaderBytes + kChunkListEntryBytes;
    constexpr std::size_t kSize1 = kEntry1 + 32, kStored1 = kEntry1 + 36;

    struct Case {
        const char* name;
        std::function<void(std::string&)> change;
        std::uint64_t file_size;
        std::string error;
    };
    // In the overflowing count, 40 * 2^61 is 5 * 2^64 and vanishes in 64 bits, leaving 40 * 3 =
    // 120. A length check by plain multiplication would accept it, and the parser would then go
    // looking for far more entries than there are bytes. The two sum cases move chunk 1 by a
    // single byte: 1000 + 1999 + 3000 = 5999, and 6001 with 2001.
    const Case cases[] = {
        {"bad magic", [](std::string& b) { b[0] = 'W'; }, 6000, "not a chunk list"},
        {"shorter than a header", [](std::string& b) { b.resize(39); }, 6000, "not a chunk list"},
        {"empty", [](std::string& b) { b.clear(); }, 6000, "not a chunk list"},
        {"unknown format", [](std::string& b) { put_u32_at(b, kFormat, 2); }, 6000,
         "chunk list format 2 is not known"},
        {"other minimum", [](std::string& b) { put_u32_at(b, kMin, 8192); }, 6000,
         "chunk list cut with other chunk sizes"},
        {"other average", [](std::string& b) { put_u32_at(b, kAverage, 32768); }, 6000,
         "chunk list cut with other chunk sizes"},
        {"other maximum", [](std::string& b) { put_u32_at(b, kMax, 1 << 20); }, 6000,
         "chunk list cut with other chunk sizes"},
        {"another file's list", [](std::string&) {}, 6001,
         "chunk list describes 6000 bytes, not 6001"},
        {"a byte missing", [](std::string& b) { b.pop_back(); }, 6000,
         "chunk list length does not match its count"},
        {"an entry more than counted", [](std::string& b) { b += b.substr(kEntry1, 40); }, 6000,
         "chunk list length does not match its count"},
        {"count one more", [](std::string& b) { put_u64_at(b, kCount, 4); }, 6000,
         "chunk list length does not match its count"},
        // 40 * (3 + 2^61) wraps around to 120, the length of three entries.
        {"count that overflows a product",
         [](std::string& b) { put_u64_at(b, kCount, 3 + (std::uint64_t{1} << 61)); }, 6000,
         "chunk list length does not match its count"},
        {"count of all ones", [](std::string& b) { put_u64_at(b, kCount, ~std::uint64_t{0}); },
         6000, "chunk list length does not match its count"},
        {"empty chunk", [](std::string& b) { put_u32_at(b, kSize1, 0); }, 6000,
         "chunk 1 is empty or larger than the largest chunk"},
        {"chunk over the largest",
         [](std::string& b) { put_u32_at(b, kSize1, kChunkSizes.max + 1); }, 6000,
         "chunk 1 is empty or larger than the largest chunk"},
        {"stored in no bytes", [](std::string& b) { put_u32_at(b, kStored1, 0); }, 6000,
         "chunk 1 is stored in no bytes"},
        {"stored in more than it holds", [](std::string& b) { put_u32_at(b, kStored1, 2001); },
         6000, "chunk 1 is stored in more bytes than it holds"},
        {"sizes short of the file", [](std::string& b) { put_u32_at(b, kSize1, 1999); }, 6000,
         "chunk sizes add up to 5999 bytes, not 6000"},
        {"sizes past the file", [](std::string& b) { put_u32_at(b, kSize1, 2001); }, 6000,
         "chunk sizes add up to 6001 bytes, not 6000"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case, so one change never carries over into the next.
        std::string bytes = valid;
        c.change(bytes);
        auto parsed = parse_chunk_list(bytes, c.file_size);
        ASSERT_FALSE(parsed) << c.name;
        EXPECT_EQ(parsed.error(), c.error) << c.name;
    }
}

TEST(ExpandChunk, StoredChunksComeBackAndBadOnesAreRefused) {
    const std::string text = [] {
        std::string t;
        for (int i = 0; t.size() < 50000; ++i)
            t += "line " + std::to_string(i) + " of a text that compresses well\n";
        return t;
    }();
    const std::string noise = pseudo_random(40000, 5);
    auto made = compress_chunk(bytes_of(text), 19);
    ASSERT_TRUE(made) << made.error();
    const std::string frame = *made;
    ASSERT_FALSE(frame.empty());
    ASSERT_LT(frame.size(), text.size());
    auto not_smaller = compress_chunk(bytes_of(noise), 19);
    ASSERT_TRUE(not_smaller) << not_smaller.error();
    EXPECT_TRUE(not_smaller->empty()) << "random bytes do not compress";

    const auto size = [](std::string_view s) { return static_cast<std::uint32_t>(s.size()); };
    // Equal sizes mark the bytes as stored raw, while the next entry's smaller stored size makes
    // them a frame to inflate.
    const ChunkEntry raw{digest_of(noise), size(noise), size(noise)};
    const ChunkEntry packed{digest_of(text), size(text), size(frame)};
    ChunkEntry wrong_digest = packed;
    wrong_digest.digest[0] ^= 1;
    ChunkEntry raw_wrong_digest = raw;
    // One bit is flipped in the last digest byte here and in the first byte above, so a comparison
    // that covered only part of the digest would be noticed.
    raw_wrong_digest.digest[31] ^= 0x80;
    // The frame holds fewer bytes than the entry says.
    const std::string short_text = text.substr(0, 1000);
    // The entry built from this frame claims 2000 bytes but carries the digest of the 1000 that
    // really come out. The hash would match, so the refusal has to come from the size check.
    const std::string short_frame = compress_chunk(bytes_of(short_text), 3).value();

    struct Case {
        const char* name;
        std::string stored;
        ChunkEntry entry;
        std::string error; // empty: expands to `expected`
        std::string expected;
    };
    const Case cases[] = {
        {"raw", noise, raw, "", noise},
        {"compressed", frame, packed, "", text},
        {"compressed, wrong digest", frame, wrong_digest, "hash mismatch", ""},
        {"raw, wrong digest", noise, raw_wrong_digest, "hash mismatch", ""},
        {"one byte more than listed", frame + "x", packed,
         std::to_string(frame.size() + 1) + " bytes where the list says " +
             std::to_string(frame.size()),
         ""},
        {"raw, one byte short", noise.substr(1), raw, "39999 bytes where the list says 40000", ""},
        {"inflates short of the size", short_frame,
         ChunkEntry{digest_of(short_text), 2000, size(short_frame)},
         "inflates to 1000 bytes where the list says 2000", ""},
        {"garbage frame", std::string(100, 'g'), ChunkEntry{digest_of(text), 5000, 100},
         "zstd: Unknown frame descriptor", ""},
    };
    for (const auto& c : cases) {
        // Old content must be replaced, not appended to, so the output starts out non-empty.
        std::string out = "left over";
        auto expanded = expand_chunk(c.stored, c.entry, out);
        if (c.error.empty()) {
            ASSERT_TRUE(expanded) << c.name << ": " << expanded.error();
            EXPECT_EQ(out, c.expected) << c.name;
        } else {
            ASSERT_FALSE(expanded) << c.name;
            EXPECT_EQ(expanded.error(), c.error) << c.name;
        }
    }
}

// A tiny frame that claims a small chunk but inflates to a megabyte: the chunk's size is the
// cap, so the output never grows towards what the frame holds.
TEST(ExpandChunk, AFrameInflatingPastItsSizeStopsAtTheSize) {
    const std::string zeros(kMiB, '\0');
    const std::string bomb = compress_chunk(bytes_of(zeros), 19).value();
    ASSERT_FALSE(bomb.empty());
    ASSERT_LT(bomb.size(), 1000u);
    constexpr std::uint32_t kClaimed = 64 * 1024;
    // The digest is that of the first 64 KiB of zeros, exactly what inflating up to the claimed
    // size and stopping would give. Quietly cutting the output short would therefore pass the
    // hash, so overrunning the size has to be an error of its own.
    const ChunkEntry entry{digest_of(std::string(kClaimed, '\0')), kClaimed,
                           static_cast<std::uint32_t>(bomb.size())};
    std::string out;
    auto expanded = expand_chunk(bomb, entry, out);
    ASSERT_FALSE(expanded);
    EXPECT_EQ(expanded.error(), "zstd: Destination buffer is too small");
    EXPECT_LE(out.size(), kClaimed);
    // Capacity is checked as well as size, because a buffer that grew to the full megabyte and was
    // then shrunk would show only here.
    EXPECT_LT(out.capacity(), zeros.size());
}

// The folder is the first two hex digits, and the file name repeats them as part of all 64. The
// name follows from the content alone, so equal chunks get the same name.
TEST(ChunkObjectName, TwoDigitFolderThenTheWholeDigest) {
    const Sha256Digest digest = digest_of("abc");
    EXPECT_EQ(chunk_object_name(digest),
              "ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace
