/*
 * Creates the update record with its starting status and news, and copies its fields out as a
 * whole.
 */
#include "app/update_status.hpp"

namespace vxr::app {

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

UpdateStatusHandle make_update_status() {
    // No lock is needed yet: nobody else holds the record before it is returned.
    auto shared = std::make_shared<UpdateStatus>();
    shared->fields.status = "Checking for updates...";
    shared->fields.news = default_news();
    return shared;
}

StatusSnapshot snapshot(UpdateStatus& shared) {
    std::lock_guard guard(shared.lock);
    // The copy is finished before the guard unlocks, so all fields belong to the same moment.
    return shared.fields;
}

} // namespace vxr::app
