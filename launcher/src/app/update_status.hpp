#pragma once
// The record the update worker shares with the UI thread. One lock guards it; the UI copies
// it once per frame and never holds the lock while drawing.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vxr::app {

struct StatusSnapshot {
    std::string status;
    std::vector<std::string> news;
    std::optional<std::string> error;
    float progress = 0.0f;
    bool ready = false;
    bool restart_required = false;
};

std::vector<std::string> default_news();

struct UpdateStatus {
    std::mutex lock;
    StatusSnapshot fields; // status, news, error, progress, ready, restart_required
};

using UpdateStatusHandle = std::shared_ptr<UpdateStatus>;

// A record with the values every launch starts from.
UpdateStatusHandle make_update_status();

// Copies the record under its lock.
StatusSnapshot snapshot(UpdateStatus& shared);

// Runs `change` on the fields under the lock; keep it short and free of I/O.
template <class F> void with_status(UpdateStatus& shared, F&& change) {
    std::lock_guard guard(shared.lock);
    change(shared.fields);
}

inline void set_status_text(UpdateStatus& shared, std::string text) {
    with_status(shared, [&](StatusSnapshot& s) { s.status = std::move(text); });
}

} // namespace vxr::app
