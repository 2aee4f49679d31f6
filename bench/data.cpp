// vxr-bench-data: writes the benchmark's generated data.
//
//   vxr-bench-data files DIR COUNT BYTES    COUNT files of BYTES pseudo-random bytes each,
//                                           DIR/dNNN/fNNNNNNN.bin, 100 files per folder
//   vxr-bench-data manifest ENTRIES OUT CANONICAL
//                                           an unsigned manifest with ENTRIES file entries
//                                           (random digests; the files need not exist), and
//                                           the canonical form a signature covers
//
// The content is pseudo-random so no layer on the way (compression, deduplication) can make
// it cheaper than real game data, and seeded by the file's number so every run writes the
// same bytes and every file has its own digest.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "write_all.hpp"

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr unsigned kFilesPerFolder = 100;

struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9e3779b97f4a7c15ull + 1) {}
    std::uint64_t next() { // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return state * 0x2545f4914f6cdd1dull;
    }
    void fill(char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; i += 8) {
            const std::uint64_t v = next();
            std::memcpy(out + i, &v, std::min<std::size_t>(8, n - i));
        }
    }
};

bool parse_count(const char* text, std::uint64_t& value) {
    const char* end = text + std::strlen(text);
    auto [p, ec] = std::from_chars(text, end, value);
    return ec == std::errc() && p == end;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "vxr-bench-data: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

int write_files(const std::string& dir, std::uint64_t count, std::uint64_t bytes) {
    std::vector<char> chunk(kChunk);
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(dir);
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/d%03u", static_cast<unsigned>(i / kFilesPerFolder));
        const std::string folder = dir + name;
        if (i % kFilesPerFolder == 0 && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(folder);
        std::snprintf(name, sizeof name, "/f%07llu.bin", static_cast<unsigned long long>(i));
        const std::string path = folder + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail(path);
        Random random(i + 1);
        for (std::uint64_t left = bytes; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
            random.fill(chunk.data(), n);
            if (!vxr::bench::write_all(fd, chunk.data(), n)) {
                ::close(fd);
                return fail(path);
            }
            left -= n;
        }
        if (::close(fd) != 0)
            return fail(path);
    }
    return 0;
}

// The layout of the manifests that vxr-manifest builds (indented, every member written),
// and beside it the canonical form that its signature covers: members sorted by name at
// every level, no whitespace. The keys are written in ascending order, so one pass makes
// both.
int write_manifest(std::uint64_t entries, const std::string& out, const std::string& canonical) {
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f)
        return fail(out);
    std::FILE* c = std::fopen(canonical.c_str(), "wb");
    if (!c) {
        std::fclose(f);
        return fail(canonical);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    Random random(entries);
    std::fputs("{\n  \"version\": \"bench-1\",\n  \"build_time\": \"2026-01-01T00:00:00Z\",\n"
               "  \"base_url\": null,\n  \"files\": {",
               f);
    std::fputs("{\"base_url\":null,\"build_time\":\"2026-01-01T00:00:00Z\",\"deleted_files\":[],"
               "\"files\":{",
               c);
    for (std::uint64_t i = 0; i < entries; ++i) {
        char hash[65];
        for (int j = 0; j < 64; j += 16) {
            std::uint64_t v = random.next();
            for (int k = 0; k < 16; ++k, v >>= 4)
                hash[j + k] = kHex[v & 15];
        }
        hash[64] = '\0';
        const auto folder = static_cast<unsigned long long>(i / kFilesPerFolder);
        const auto number = static_cast<unsigned long long>(i);
        const auto size = static_cast<unsigned long long>(random.next() % 50'000'000);
        std::fprintf(f,
                     "%s\n    \"data/d%05llu/f%07llu.pak\": {\n      \"hash\": \"%s\",\n"
                     "      \"size\": %llu,\n      \"compressed\": false,\n"
                     "      \"archive\": null,\n      \"platform\": null\n    }",
                     i == 0 ? "" : ",", folder, number, hash, size);
        std::fprintf(c,
                     "%s\"data/d%05llu/f%07llu.pak\":{\"archive\":null,\"compressed\":false,"
                     "\"hash\":\"%s\",\"platform\":null,\"size\":%llu}",
                     i == 0 ? "" : ",", folder, number, hash, size);
    }
    std::fputs("\n  },\n  \"deleted_files\": [],\n  \"update_message\": null\n}", f);
    std::fputs("},\"update_message\":null,\"version\":\"bench-1\"}", c);
    const bool closed_c = std::fclose(c) == 0;
    if (std::fclose(f) != 0)
        return fail(out);
    if (!closed_c)
        return fail(canonical);
    return 0;
}

constexpr const char* kUsage = "usage: vxr-bench-data files DIR COUNT BYTES\n"
                               "       vxr-bench-data manifest ENTRIES OUT CANONICAL\n";

} // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    std::uint64_t count = 0, bytes = 0;
    if (command == "files" && argc == 5 && parse_count(argv[3], count) &&
        parse_count(argv[4], bytes))
        return write_files(argv[2], count, bytes);
    if (command == "manifest" && argc == 5 && parse_count(argv[2], count))
        return write_manifest(count, argv[3], argv[4]);
    std::fputs(kUsage, stderr);
    return 2;
}
