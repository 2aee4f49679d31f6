#pragma once
// Shared state that owns its lock and its condition variable. The value is reachable only
// through the members below, each of which holds the lock while it runs the caller's
// function, so no caller can touch the value unlocked; and change() wakes every waiter once
// the lock is let go, so no change that a waiter waits for can forget to tell it.
//
// Nothing but change() wakes anyone: read() does not change the value, and the others are
// for changes that no waiter waits for (taking what the caller itself waited for, keeping
// count of its own). The functions must not let references into the value escape.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace vxr::platform {

template <class T> class Guarded {
  public:
    // The value while the lock is held, with the waits that let it go meanwhile.
    class Locked {
      public:
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

        T& operator*() { return value_; }
        T* operator->() { return &value_; }

        // Waits until ready(value); the lock is let go while waiting.
        template <class Ready> void wait(Ready ready) {
            changed_.wait(lock_, [&] { return ready(std::as_const(value_)); });
        }
        // Waits up to `duration` for ready(value); whether it is.
        template <class Rep, class Period, class Ready>
        bool wait_for(std::chrono::duration<Rep, Period> duration, Ready ready) {
            return changed_.wait_for(lock_, duration, [&] { return ready(std::as_const(value_)); });
        }
        // Waits for the next change, however small.
        void wait() { changed_.wait(lock_); }
        // Waits for the next change, or until `deadline` at the latest.
        template <class Clock, class Duration>
        void wait_until(std::chrono::time_point<Clock, Duration> deadline) {
            (void)changed_.wait_until(lock_, deadline);
        }

      private:
        friend class Guarded;
        Locked(T& value, std::unique_lock<std::mutex>& lock, std::condition_variable& changed)
            : value_(value), lock_(lock), changed_(changed) {}

        T& value_;
        std::unique_lock<std::mutex>& lock_;
        std::condition_variable& changed_;
    };

    template <class... Args>
    explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // f(const value&) under the lock; what f returns.
    template <class F> auto read(F f) const {
        std::lock_guard guard(lock_);
        return f(std::as_const(value_));
    }

    // f(value&) under the lock, then every waiter is woken to look again; what f returns.
    template <class F> auto change(F f) {
        if constexpr (std::is_void_v<std::invoke_result_t<F&, T&>>) {
            {
                std::lock_guard guard(lock_);
                f(value_);
            }
            changed_.notify_all();
        } else {
            auto result = [&] {
                std::lock_guard guard(lock_);
                return f(value_);
            }();
            changed_.notify_all();
            return result;
        }
    }

    // f(value&) under the lock for a change that no waiter waits for: nobody is woken.
    template <class F> auto change_quietly(F f) {
        std::lock_guard guard(lock_);
        return f(value_);
    }

    // Waits until ready(value).
    template <class Ready> void wait(Ready ready) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return ready(std::as_const(value_)); });
    }

    // Waits until ready(value), then f(value&) under the same hold of the lock; nobody is
    // woken, as f takes what this caller waited for.
    template <class Ready, class F> auto when(Ready ready, F f) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return ready(std::as_const(value_)); });
        return f(value_);
    }

    // As when(), then every waiter is woken: for a taking that makes room others wait for.
    template <class Ready, class F> auto change_when(Ready ready, F f) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return ready(std::as_const(value_)); });
        auto result = f(value_);
        guard.unlock();
        changed_.notify_all();
        return result;
    }

    // As when(), but gives up after `duration`: nothing (and f is not called) when the value
    // was not ready by then.
    template <class Rep, class Period, class Ready, class F>
    auto when_for(std::chrono::duration<Rep, Period> duration, Ready ready, F f)
        -> std::optional<std::invoke_result_t<F&, T&>> {
        std::unique_lock guard(lock_);
        if (!changed_.wait_for(guard, duration, [&] { return ready(std::as_const(value_)); }))
            return std::nullopt;
        return f(value_);
    }

    // f(Locked&) under one hold of the lock, for steps that look, wait and change in turn;
    // nobody is woken.
    template <class F> auto with_lock(F f) {
        std::unique_lock guard(lock_);
        Locked locked(value_, guard, changed_);
        return f(locked);
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    T value_;
};

} // namespace vxr::platform
