// Memory and throughput of download_file for one large file served from loopback.
//
//   update_download_bench [--size BYTES] [--max-rss-mib N] [--compare-curl] [--dir DIR]
//
// The parent serves a generated body (nothing of it is ever held whole) and runs the
// download in a child process, so the child's peak resident size (getrusage) measures the
// download alone. With --max-rss-mib it exits 1 when the peak exceeds the limit.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "transfer/digest.hpp"
#include "transfer/download.hpp"
#include "update/update_status.hpp"

namespace {

using namespace vxr;
using Clock = std::chrono::steady_clock;

// The unit in which the body is generated, hashed and served; one call to fill never crosses a
// multiple of it.
constexpr std::size_t kBlock = 65536;

// Deterministic content: a fixed pseudo-random block, stamped with its offset.
class Body {
  public:
    // Fills the block by xorshift, which needs a nonzero start because zero would map to itself
    // forever.
    Body() : block_(kBlock) {
        std::uint64_t x = 0x9e3779b97f4a7c15ull;
        for (auto& b : block_) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<char>(x);
        }
    }
    // Bytes [offset, offset + n) with n <= kBlock - offset % kBlock.
    void fill(std::uint64_t offset, std::size_t n, char* out) const {
        std::size_t in_block = offset % kBlock;
        std::memcpy(out, block_.data() + in_block, n);
        // The first eight bytes of each block hold its number, lowest byte first, so blocks differ
        // although they share one pattern. A range may begin inside the stamp: offset 65540 gives
        // in_block 4 and block_no 1, so out[0] is the stamp's fifth byte, 0.
        std::uint64_t block_no = offset / kBlock;
        for (std::size_t i = 0; i < n; ++i)
            if (in_block + i < 8)
                out[i] = static_cast<char>(block_no >> (8 * (in_block + i)));
    }

  private:
    std::vector<char> block_;
};

// Runs in the re-executed process: one download, checked against the hash and size the parent
// passed. Exit 3 means no client could be built, 4 that the download failed. The file stays on
// disk for the parent to remove.
int child(const std::string& url, const std::string& hash, const std::string& dest,
          std::uint64_t size) {
    auto client = platform::HttpClient::build(platform::kUpdateProfile);
    if (!client)
        return 3;
    auto status = update::make_update_status();
    auto start = Clock::now();
    const std::filesystem::path path(dest);
    auto done = transfer::download_file(
        *client, url, transfer::DownloadTarget{path.parent_path(), path.filename(), hash, size},
        *status, "bench.dat");
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("download_file: %s in %.2f s\n", done ? "ok" : done.error().c_str(), secs);
    return done ? 0 : 4;
}

} // namespace

int main(int argc, char** argv) {
    // The count must match the execl call in the parent: the program, --child and four values make
    // 6.
    if (argc == 6 && std::string(argv[1]) == "--child")
        return child(argv[2], argv[3], argv[4], std::stoull(argv[5]));

    std::uint64_t size = 2ull << 30;
    long max_rss_mib = 0;
    bool compare_curl = false;
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // An option that lacks its value fails the i + 1 test and ends in the usage message with
        // exit 2.
        if (arg == "--size" && i + 1 < argc)
            size = std::stoull(argv[++i]);
        else if (arg == "--max-rss-mib" && i + 1 < argc)
            max_rss_mib = std::stol(argv[++i]);
        else if (arg == "--compare-curl")
            compare_curl = true;
        else if (arg == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else {
            std::fprintf(
                stderr, "usage: %s [--size BYTES] [--max-rss-mib N] [--compare-curl] [--dir DIR]\n",
                argv[0]);
            return 2;
        }
    }

    // Static, so the content provider's lambda can use it without capturing it; it is const, so
    // the server's threads only read it.
    static const Body body;
    transfer::Sha256 sha;
    std::vector<char> buf(kBlock);
    for (std::uint64_t off = 0; off < size;) {
        // The last piece may be short: a size of 100000 gives 65536 and then 34464. The hash has
        // to be complete before the fork, since the child receives it as an argument.
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, size - off));
        body.fill(off, n, buf.data());
        sha.update(buf.data(), n);
        off += n;
    }
    const std::string hash = sha.finish_hex();

    httplib::Server server;
    server.Get("/bench.dat", [size](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [](size_t offset, size_t length, httplib::DataSink& sink) {
                                     char out[kBlock];
                                     // Stops at the block's end, as fill requires: offset 70000
                                     // lies 4464 into its block, so at most 61072 bytes go out.
                                     // The server calls again for the rest.
                                     size_t n = std::min(length, kBlock - offset % kBlock);
                                     body.fill(offset, n, out);
                                     return sink.write(out, n);
                                 });
    });
    // Binding before the listener thread starts makes the port known here, in time for the URL.
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread listener([&] { server.listen_after_bind(); });
    // The child must not connect, nor stop() be called, before the server is running.
    while (!server.is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/bench.dat";
    // The process id keeps runs that share a directory from writing the same file.
    const std::filesystem::path dest = dir / ("vxr-bench-" + std::to_string(::getpid()) + ".dat");
    const double mib = static_cast<double>(size) / 1048576.0;

    int exit_code = 0;
    // Taken before the fork, so the parent's figure includes process start-up, which the child's
    // own timing leaves out.
    auto start = Clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The running binary starts itself again whatever argv[0] or the working directory is, and
        // exec replaces the server's memory image with a fresh one for the download. If exec
        // fails, the child exits with 127.
        std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
        const std::string size_text = std::to_string(size);
        ::execl(self.c_str(), self.c_str(), "--child", url.c_str(), hash.c_str(), dest.c_str(),
                size_text.c_str(), nullptr);
        ::_exit(127);
    }
    int wstatus = 0;
    rusage usage{};
    ::wait4(pid, &wstatus, 0, &usage);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    // With an error code, remove does not throw when a failed download left no file.
    std::error_code ec;
    std::filesystem::remove(dest, ec);
    // Linux reports ru_maxrss in KiB, so 51200 becomes 50.0 MiB.
    const double rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    std::printf("child cpu: user %.2f s, system %.2f s\n",
                usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6,
                usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6);
    std::printf("vxr download_file: %.0f MiB in %.2f s = %.1f MiB/s (to disk, fsynced), peak RSS "
                "%.1f MiB\n",
                mib, secs, mib / secs, rss_mib);
    // Death by a signal counts as failure too. The number printed is the raw wait status, in which
    // exit code 4 appears as 1024.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        std::printf("download failed (child status %d)\n", wstatus);
        exit_code = 1;
    }
    // A peak equal to the limit already fails; a limit of 0 turns the check off.
    if (max_rss_mib > 0 && rss_mib >= static_cast<double>(max_rss_mib)) {
        std::printf("peak RSS %.1f MiB is not below %ld MiB\n", rss_mib, max_rss_mib);
        exit_code = 1;
    }

    if (compare_curl) {
        // The curl figures are for comparison only: a failing command shows in the printed status
        // but leaves exit_code alone. This first run writes nothing to disk, so it shows what
        // loopback and the server can deliver.
        auto t0 = Clock::now();
        std::string cmd = "curl -s -o /dev/null '" + url + "'";
        int rc = std::system(cmd.c_str());
        double curl_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::printf("curl -o /dev/null: %.0f MiB in %.2f s = %.1f MiB/s (exit %d)\n", mib,
                    curl_secs, mib / curl_secs, rc);
        t0 = Clock::now();
        // The sync puts the flush to disk inside the measured time, to compare with the fsynced
        // download above; it is skipped if curl fails.
        cmd = "curl -s -o '" + dest.string() + "' '" + url + "' && sync '" + dest.string() + "'";
        rc = std::system(cmd.c_str());
        curl_secs = std::chrono::duration<double>(Clock::now() - t0).count();
        std::filesystem::remove(dest, ec);
        std::printf("curl -o file + sync: %.0f MiB in %.2f s = %.1f MiB/s (exit %d)\n", mib,
                    curl_secs, mib / curl_secs, rc);
    }

    // Stopping comes first because it makes listen_after_bind return; join would otherwise wait
    // forever, and destroying a thread that was not joined ends the program.
    server.stop();
    listener.join();
    return exit_code;
}
