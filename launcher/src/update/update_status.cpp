/*
 * Gives the shared update record its opening values and hands out copies of it taken under the
 * lock.
 */
#include "update/update_status.hpp"

namespace vxr::update {

std::vector<std::string> default_news() {
    return {
        "Welcome to Vexara!",
        "",
        "Recent Updates:",
        "\u2022 Time of day lighting system",
        "\u2022 Light-emitting objects (torches, lamps)",
        "\u2022 Improved chat with scrolling and bubbles",
        "\u2022 Status messages in sidebar",
        "\u2022 Network stability improvements",
        "\u2022 Performance optimizations",
    };
}

// Needs no lock, as no other thread can reach the object yet, and does not call the observer.
UpdateStatus::UpdateStatus(StatusObserver observer) : observer_(std::move(observer)) {
    fields_.status = "Checking for updates...";
    fields_.news = default_news();
}

StatusSnapshot UpdateStatus::snapshot() const {
    // The copy is complete before guard unlocks, so it never holds a half-applied change.
    std::lock_guard guard(lock_);
    return fields_;
}

UpdateStatusHandle make_update_status(StatusObserver observer) {
    return std::make_shared<UpdateStatus>(std::move(observer));
}

} // namespace vxr::update
