// The functions that bound the whole-process figures, measured alone with Google Benchmark:
// SHA-256 on one core (what an up-to-date check and an install can reach at best), and the
// two readings of a manifest held in memory, apart and together as verification runs them.
//
//   vxr-bench-micro [benchmark flags] [PUBLIC_KEY_HEX SIGNED_MANIFEST]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/encoding.hpp"
#include "transfer/digest.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"
#include "json/canonical_text.hpp"

namespace {

using namespace vxr;

std::string g_document;
update::Ed25519PublicKey g_key{};

void sha256(benchmark::State& state) {
    // Larger than the caches, as files are: the rate is that of the core, not of a warm L2.
    std::vector<char> data(64u << 20);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 2654435761u >> 24);
    for (auto _ : state) {
        transfer::Sha256 sha;
        sha.update(data.data(), data.size());
        benchmark::DoNotOptimize(sha.finish_hex());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(data.size()));
}

void canonical_form(benchmark::State& state) {
    for (auto _ : state) {
        auto text = json::canonical_text(g_document, "signature");
        if (!text)
            state.SkipWithError(text.error().c_str());
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(g_document.size()));
}

void manifest_record(benchmark::State& state) {
    for (auto _ : state) {
        auto manifest = update::parse_checked_manifest(g_document);
        if (!manifest)
            state.SkipWithError(manifest.error().c_str());
        benchmark::DoNotOptimize(manifest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(g_document.size()));
}

void verify_manifest(benchmark::State& state) {
    for (auto _ : state) {
        auto manifest =
            update::verify_manifest(g_document, g_key, update::UnsignedManifests::Refuse);
        if (!manifest)
            state.SkipWithError(manifest.error().c_str());
        benchmark::DoNotOptimize(manifest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(g_document.size()));
}

// The manifest benchmarks run only when a manifest is given.
bool load_manifest(const char* key_hex, const char* path) {
    auto key = platform::hex_decode(key_hex);
    if (!key || key->size() != g_key.size()) {
        std::fprintf(stderr, "vxr-bench-micro: the public key must be 64 hexadecimal digits\n");
        return false;
    }
    std::copy(key->begin(), key->end(), g_key.begin());
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "vxr-bench-micro: cannot read %s\n", path);
        return false;
    }
    g_document = std::move(text).str();
    if (!update::verify_manifest(g_document, g_key, update::UnsignedManifests::Refuse)) {
        std::fprintf(stderr, "vxr-bench-micro: %s does not verify\n", path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc != 1 && argc != 3) {
        std::fprintf(stderr, "usage: vxr-bench-micro [benchmark flags] [PUBLIC_KEY_HEX "
                             "SIGNED_MANIFEST]\n");
        return 2;
    }
    benchmark::RegisterBenchmark("sha256", sha256)->Unit(benchmark::kMillisecond);
    if (argc == 3) {
        if (!load_manifest(argv[1], argv[2]))
            return 2;
        benchmark::RegisterBenchmark("canonical_form", canonical_form)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("manifest_record", manifest_record)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("verify_manifest", verify_manifest)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
