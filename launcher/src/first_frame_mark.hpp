#pragma once
// scripts/bench times start-up to the first frame on screen, for the launcher and for the
// minimal window it is compared with: when VXR_BENCH_FIRST_FRAME names a file, the monotonic
// time (ns) of the first completed buffer swap is written there. Header-only, so that the
// minimal window shares the record without linking any launcher code.

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vxr {

// Call after every buffer swap; only the first call does anything.
inline void mark_first_frame() {
    static bool marked = false;
    if (marked)
        return;
    marked = true;
    const char* path = std::getenv("VXR_BENCH_FIRST_FRAME");
    if (path == nullptr)
        return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (std::FILE* f = std::fopen(path, "w")) {
        std::fprintf(f, "%lld\n",
                     static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec);
        std::fclose(f);
    }
}

} // namespace vxr
