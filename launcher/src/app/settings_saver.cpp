/*
 * Hands settings to one background writer at a time: save leaves the newest in a single slot, the
 * writer empties it until nothing waits, and finish blocks until then.
 */
#include "app/settings_saver.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "platform/thread.hpp"

namespace vxr::app {

struct SettingsSaver::Shared {
    Write write;
    std::mutex mutex;
    std::condition_variable idle;
    std::optional<Settings> waiting; // given, not yet being written
    bool writing = false;            // a thread writes (or is about to)
};

SettingsSaver::SettingsSaver(Write write) : shared_(std::make_shared<Shared>()) {
    shared_->write = std::move(write);
}

void SettingsSaver::save(const Settings& settings) {
    std::lock_guard lock(shared_->mutex);
    shared_->waiting = settings;
    if (shared_->writing)
        return; // the running writer takes them next
    shared_->writing = true;
    platform::start_detached([shared = shared_] {
        std::unique_lock lock(shared->mutex);
        while (shared->waiting) {
            const Settings next = *std::exchange(shared->waiting, std::nullopt);
            // Unlocked so that save need not wait for the disk. If B then C arrive while A is
            // written, C replaces B and is written next.
            lock.unlock();
            shared->write(next);
            lock.lock();
        }
        // Cleared under the same lock that found the slot empty, so a save is either taken by this
        // loop or starts a new thread.
        shared->writing = false;
        shared->idle.notify_all();
    });
}

void SettingsSaver::finish() {
    std::unique_lock lock(shared_->mutex);
    shared_->idle.wait(lock, [&] { return !shared_->writing; });
}

} // namespace vxr::app
