#pragma once
// Work spread over several threads whose results are still taken one by one in their list
// order: hashing a whole installation uses every core, while the plan, the lines it logs
// and the progress it shows come out exactly as if the files had been read one after another.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include "platform/guarded.hpp"

namespace vxr::transfer {

// One reading thread per core: hashing files that sit in the page cache is bound by the
// processor, and more threads than cores only take turns.
inline std::size_t hashing_threads() {
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

// Calls `work(i)` for every i below `count` on up to `threads` threads, and `take(i, result)`
// on the calling thread for i = 0, 1, ... in order, each as soon as its result is there.
// `work` must not throw; `take` runs while later items are still being worked on.
template <class Result, class Work, class Take>
void map_in_order(std::size_t count, std::size_t threads, Work work, Take take) {
    if (count == 0)
        return;
    threads = std::clamp<std::size_t>(threads, 1, count);
    if (threads == 1) {
        for (std::size_t i = 0; i < count; ++i)
            take(i, work(i));
        return;
    }
    using Results = std::vector<std::optional<Result>>;
    platform::Guarded<Results> results(count);
    std::atomic<std::size_t> next{0};
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::size_t t = 0; t < threads; ++t)
            pool.emplace_back([&] {
                for (std::size_t i = next++; i < count; i = next++) {
                    Result r = work(i);
                    // Only the calling thread waits: waking every waiter wakes just it.
                    results.change([&](Results& all) { all[i] = std::move(r); });
                }
            });
        for (std::size_t i = 0; i < count; ++i) {
            std::optional<Result> r =
                results.when([&](const Results& all) { return all[i].has_value(); },
                             [&](Results& all) {
                                 std::optional<Result> taken = std::move(all[i]);
                                 all[i].reset();
                                 return taken;
                             });
            take(i, std::move(*r));
        }
    }
}

} // namespace vxr::transfer
