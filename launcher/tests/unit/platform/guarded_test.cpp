#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "platform/guarded.hpp"

namespace vxr::platform {
namespace {

struct Counter {
    int value = 0;
    bool waiting = false;
};

// A waiter asleep in when() must be woken by change(): without the wake-up it never returns
// and the test runs into its time limit.
TEST(Guarded, ChangeWakesTheWaiter) {
    Guarded<Counter> counter;
    int seen = 0;
    std::thread waiter([&] {
        counter.change([](Counter& c) { c.waiting = true; });
        seen = counter.when([](const Counter& c) { return c.value == 2; },
                            [](Counter& c) { return ++c.value; });
    });
    counter.wait([](const Counter& c) { return c.waiting; });
    counter.change([](Counter& c) { c.value = 1; });
    counter.change([](Counter& c) { ++c.value; });
    waiter.join();
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(counter.read([](const Counter& c) { return c.value; }), 3);
}

TEST(Guarded, TimedWaitRunsOutWithoutCallingOn) {
    Guarded<Counter> counter;
    bool called = false;
    const std::optional<int> got = counter.when_for(
        std::chrono::milliseconds(20), [](const Counter& c) { return c.value > 0; },
        [&](Counter& c) {
            called = true;
            return c.value;
        });
    EXPECT_FALSE(got.has_value());
    EXPECT_FALSE(called);
}

TEST(Guarded, TimedWaitGivesWhatIsReady) {
    Guarded<Counter> counter;
    counter.change([](Counter& c) { c.value = 7; });
    const std::optional<int> got = counter.when_for(
        std::chrono::seconds(5), [](const Counter& c) { return c.value > 0; },
        [](Counter& c) { return c.value * 2; });
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 14);
}

// A holder that waits in the middle of its steps lets the lock go meanwhile, so that the
// change it waits for can be made.
TEST(Guarded, LockedWaitLetsTheLockGo) {
    Guarded<Counter> counter;
    std::thread changer([&] {
        counter.wait([](const Counter& c) { return c.waiting; });
        counter.change([](Counter& c) { c.value = 5; });
    });
    counter.change([](Counter& c) { c.waiting = true; });
    const int seen = counter.with_lock([](Guarded<Counter>::Locked& c) {
        c.wait([](const Counter& now) { return now.value == 5; });
        return c->value;
    });
    changer.join();
    EXPECT_EQ(seen, 5);
}

} // namespace
} // namespace vxr::platform
