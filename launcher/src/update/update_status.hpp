#pragma once
// The record the update worker shares with the UI thread. Its lock is private: the UI
// copies the record once per frame with `snapshot()`, and every change goes through
// `change()`, which holds the lock only for the change and tells the observer afterwards.
// Nothing else, least of all file I/O, ever runs under the lock.

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "transfer/status_board.hpp"

namespace vxr::update {

struct StatusSnapshot {
    std::string status;
    std::vector<std::string> news;
    std::optional<std::string> error;
    float progress = 0.0f;
    bool ready = false;
    bool restart_required = false;
    // The downloads of the running update: the bytes it fetches (a patched file counts its
    // chunk list and the chunks it fetches, not its size), and what the transfer gate had
    // passed when they began, so that the gate's count since then is what this update
    // fetched. Zero bytes: nothing to fetch, or not yet known.
    std::uint64_t download_bytes = 0;
    std::uint64_t download_gate_start = 0;
    // Installed files this run read whole to hash them, and their bytes: what checking the
    // installation cost, which on a start where nothing changed is nothing.
    std::uint64_t files_hashed = 0;
    std::uint64_t bytes_hashed = 0;
};

std::vector<std::string> default_news();

// Called with a copy of the record after each change, outside the lock. The launcher's UI
// does not need one (it copies the record every frame); the headless tool and tests do.
using StatusObserver = std::function<void(const StatusSnapshot&)>;

class UpdateStatus final : public transfer::StatusBoard {
  public:
    // Starts from the values every launch shows: "Checking for updates..." and the
    // default news.
    explicit UpdateStatus(StatusObserver observer = {});

    StatusSnapshot snapshot() const;

    // Applies `edit` to the fields under the lock, then tells the observer.
    template <class F> void change(F&& edit) {
        std::optional<StatusSnapshot> copy;
        {
            std::lock_guard guard(lock_);
            edit(fields_);
            if (observer_)
                copy = fields_;
        }
        if (copy)
            observer_(*copy);
    }

    void set_status(std::string text) override {
        change([&](StatusSnapshot& s) { s.status = std::move(text); });
    }
    void set_status(std::string text, float progress) override {
        change([&](StatusSnapshot& s) {
            s.status = std::move(text);
            s.progress = progress;
        });
    }

    void download_share_changed(std::uint64_t was, std::uint64_t now) override {
        change([&](StatusSnapshot& s) {
            s.download_bytes = s.download_bytes - std::min(was, s.download_bytes) + now;
        });
    }

  private:
    mutable std::mutex lock_;
    StatusSnapshot fields_;
    const StatusObserver observer_;
};

using UpdateStatusHandle = std::shared_ptr<UpdateStatus>;

UpdateStatusHandle make_update_status(StatusObserver observer = {});

} // namespace vxr::update
