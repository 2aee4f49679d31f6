// vxr-bench-data: writes the benchmark's generated data.
//
//   vxr-bench-data files DIR COUNT BYTES    COUNT files of BYTES pseudo-random bytes each,
//                                           DIR/dNNN/fNNNNNNN.bin, 100 files per folder
//   vxr-bench-data manifest ENTRIES OUT CANONICAL
//                                           an unsigned manifest with ENTRIES file entries
//                                           (random digests; the files need not exist), and
//                                           the canonical form a signature covers
//   vxr-bench-data pack FILE BYTES SEED      one file of BYTES pseudo-random bytes
//   vxr-bench-data edit OLD NEW              NEW = OLD with 16 scattered 64 KiB overwrites
//                                           and 4 KiB inserted at one third: a patch
//   vxr-bench-data tree DIR BYTES            a compressible tree of about BYTES: text-like
//                                           files and raw asset-like files (textures,
//                                           audio) of mixed sizes, a tenth of the bytes in
//                                           files under 1 MiB
//
// The content is pseudo-random so no layer on the way (compression, deduplication) can make
// it cheaper than real game data, and seeded by the file's number so every run writes the
// same bytes and every file has its own digest. The compressible tree is the exception: it
// stands for a release whose bytes a compressor can shrink, as text and raw assets do.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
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

// `bytes` of the random stream `seed` in a new file at `path`.
int write_pack(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
    std::vector<char> chunk(kChunk);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(path);
    Random random(seed);
    for (std::uint64_t left = bytes; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk));
        random.fill(chunk.data(), n);
        if (!vxr::bench::write_all(fd, chunk.data(), n)) {
            ::close(fd);
            return fail(path);
        }
        left -= n;
    }
    return ::close(fd) == 0 ? 0 : fail(path);
}

int write_files(const std::string& dir, std::uint64_t count, std::uint64_t bytes) {
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
        return fail(dir);
    for (std::uint64_t i = 0; i < count; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/d%03u", static_cast<unsigned>(i / kFilesPerFolder));
        const std::string folder = dir + name;
        if (i % kFilesPerFolder == 0 && ::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(folder);
        std::snprintf(name, sizeof name, "/f%07llu.bin", static_cast<unsigned long long>(i));
        if (const int failed = write_pack(folder + name, bytes, i + 1); failed != 0)
            return failed;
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

// The shape of a game patch: a few assets rewritten in place, spread over the pack, and one
// insertion that shifts everything after it, which fixed-offset block matching cannot follow.
constexpr std::uint64_t kOverwrites = 16;
constexpr std::uint64_t kOverwriteBytes = 64 << 10;
constexpr std::uint64_t kInsertBytes = 4 << 10;

struct Edit {
    std::uint64_t at;      // offset in OLD
    std::uint64_t skip;    // bytes of OLD replaced
    std::uint64_t written; // new bytes written there
};

int write_edited(const std::string& old_path, const std::string& new_path) {
    const int in = ::open(old_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return fail(old_path);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        ::close(in);
        return fail(old_path);
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t segment = size / kOverwrites;
    if (segment < 2 * kOverwriteBytes) {
        ::close(in);
        errno = EINVAL;
        return fail(old_path + " is too small to edit");
    }
    Random random(size);
    std::vector<Edit> edits;
    for (std::uint64_t i = 0; i < kOverwrites; ++i)
        edits.push_back({i * segment + random.next() % (segment - kOverwriteBytes), kOverwriteBytes,
                         kOverwriteBytes});
    std::uint64_t insert_at = size / 3;
    for (const Edit& e : edits) // never inside an overwrite: move it to that one's end
        if (insert_at > e.at && insert_at < e.at + e.skip)
            insert_at = e.at + e.skip;
    edits.push_back({insert_at, 0, kInsertBytes});
    std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) {
        return a.at != b.at ? a.at < b.at : a.skip < b.skip;
    });
    const int out = ::open(new_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return fail(new_path);
    }
    std::vector<char> chunk(kChunk);
    auto copy = [&](std::uint64_t from, std::uint64_t to) {
        while (from < to) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(to - from, kChunk));
            const ssize_t got = ::pread(in, chunk.data(), n, static_cast<off_t>(from));
            if (got <= 0 ||
                !vxr::bench::write_all(out, chunk.data(), static_cast<std::size_t>(got)))
                return false;
            from += static_cast<std::uint64_t>(got);
        }
        return true;
    };
    std::uint64_t pos = 0;
    bool ok = true;
    for (const Edit& e : edits) {
        ok = ok && copy(pos, e.at);
        random.fill(chunk.data(), e.written);
        ok = ok && vxr::bench::write_all(out, chunk.data(), e.written);
        pos = e.at + e.skip;
    }
    ok = ok && copy(pos, size);
    ::close(in);
    if (::close(out) != 0 || !ok)
        return fail(new_path);
    return 0;
}

// Text as scripts and configuration read: lines of words from one vocabulary, the common
// ones far more often than the rare, with numbers between.
void fill_text(Random& random, const std::vector<std::string>& words, std::string& out,
               std::size_t n) {
    out.clear();
    while (out.size() < n) {
        const std::size_t count = 3 + random.next() % 9;
        out.append(random.next() % 4 == 0 ? "    " : "");
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t a = random.next() % words.size(), b = random.next() % words.size();
            out.append(words[std::min(a, b)]);
            if (i == 1 && random.next() % 3 == 0)
                out.append(" = " + std::to_string(random.next() % 100000));
            out.push_back(i + 1 == count ? '\n' : ' ');
        }
    }
    out.resize(n);
}

// Raw RGBA textures (gradients with grain) and 16-bit stereo audio (tones with noise): what
// an engine ships uncompressed and a general compressor shrinks by a fraction only.
void fill_asset(Random& random, std::uint64_t kind, std::uint64_t offset, char* out,
                std::size_t n) {
    for (std::size_t i = 0; i < n; i += 4) {
        const std::uint64_t at = (offset + i) / 4, noise = random.next();
        unsigned char px[4];
        if (kind == 0) {
            const std::uint64_t x = at % 1024, y = at / 1024;
            px[0] = static_cast<unsigned char>((x / 4 + (noise & 7)) & 0xff);
            px[1] = static_cast<unsigned char>((y / 3 + ((noise >> 8) & 7)) & 0xff);
            px[2] = static_cast<unsigned char>(((x + y) / 8 + ((noise >> 16) & 15)) & 0xff);
            px[3] = 0xff;
        } else {
            const double t = static_cast<double>(at) / 44100.0;
            const auto l = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 220 * t) +
                                                     3000 * std::sin(2 * M_PI * 331 * t) +
                                                     static_cast<double>(noise & 1023) - 512);
            const auto r =
                static_cast<std::int16_t>(7000 * std::sin(2 * M_PI * 277 * t) +
                                          static_cast<double>((noise >> 16) & 1023) - 512);
            std::memcpy(px, &l, 2);
            std::memcpy(px + 2, &r, 2);
        }
        std::memcpy(out + i, px, std::min<std::size_t>(4, n - i));
    }
}

int write_tree(const std::string& dir, std::uint64_t bytes) {
    Random random(bytes);
    std::vector<std::string> words;
    static constexpr const char* kSyllables[] = {"ka", "ro", "mi", "den", "tal", "vex", "ar",
                                                 "on", "el", "is", "sha", "gor", "un",  "py"};
    for (int i = 0; i < 600; ++i) {
        std::string w;
        for (std::uint64_t s = 1 + random.next() % 3; s > 0; --s)
            w += kSyllables[random.next() % std::size(kSyllables)];
        words.push_back(w);
    }
    for (const char* sub : {"", "/scripts", "/textures", "/audio"}) {
        const std::string path = dir + sub;
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
            return fail(path);
    }
    const std::uint64_t small_budget = bytes / 10;
    std::uint64_t written = 0;
    std::vector<char> chunk(kChunk);
    std::string text;
    for (unsigned i = 0; written < bytes; ++i) {
        const bool small = written < small_budget;
        std::uint64_t size =
            small ? 4096 + random.next() % (900 << 10) : (2 << 20) + random.next() % (30 << 20);
        size = std::min(size, std::max<std::uint64_t>(bytes - written, 4096));
        const std::uint64_t kind = random.next() % 3; // 0 text, 1 texture, 2 audio
        char name[64];
        std::snprintf(name, sizeof name, "%s/%c%04u.%s",
                      kind == 0   ? "/scripts"
                      : kind == 1 ? "/textures"
                                  : "/audio",
                      small ? 's' : 'l', i, kind == 0 ? "txt" : "raw");
        const std::string path = dir + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            return fail(path);
        for (std::uint64_t done = 0; done < size;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kChunk));
            const char* data = chunk.data();
            if (kind == 0) {
                fill_text(random, words, text, n);
                data = text.data();
            } else {
                fill_asset(random, kind - 1, done, chunk.data(), n);
            }
            if (!vxr::bench::write_all(fd, data, n)) {
                ::close(fd);
                return fail(path);
            }
            done += n;
        }
        if (::close(fd) != 0)
            return fail(path);
        written += size;
    }
    return 0;
}

constexpr const char* kUsage = "usage: vxr-bench-data files DIR COUNT BYTES\n"
                               "       vxr-bench-data manifest ENTRIES OUT CANONICAL\n"
                               "       vxr-bench-data pack FILE BYTES SEED\n"
                               "       vxr-bench-data edit OLD NEW\n"
                               "       vxr-bench-data tree DIR BYTES\n";

} // namespace

int main(int argc, char** argv) {
    const std::string_view command = argc > 1 ? argv[1] : "";
    std::uint64_t count = 0, bytes = 0;
    if (command == "files" && argc == 5 && parse_count(argv[3], count) &&
        parse_count(argv[4], bytes))
        return write_files(argv[2], count, bytes);
    if (command == "manifest" && argc == 5 && parse_count(argv[2], count))
        return write_manifest(count, argv[3], argv[4]);
    if (command == "pack" && argc == 5 && parse_count(argv[3], bytes) &&
        parse_count(argv[4], count))
        return write_pack(argv[2], bytes, count);
    if (command == "edit" && argc == 4)
        return write_edited(argv[2], argv[3]);
    if (command == "tree" && argc == 4 && parse_count(argv[3], bytes))
        return write_tree(argv[2], bytes);
    std::fputs(kUsage, stderr);
    return 2;
}
