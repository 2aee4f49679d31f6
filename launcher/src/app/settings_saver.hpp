#pragma once
// Keeps the player's settings on disk as the player changes them, on a thread of its own:
// a write waits for the disk (a flush), and a frame must not.

#include <functional>
#include <memory>

#include "app/settings.hpp"

namespace vxr::app {

class SettingsSaver {
  public:
    using Write = std::function<void(const Settings&)>;
    explicit SettingsSaver(Write write);

    // Returns at once; the settings are written soon after. Settings given while a write
    // runs replace any that still wait, so the file ends with the newest and no older
    // settings are written after newer ones.
    void save(const Settings& settings);
    // Returns once the newest settings given to `save` are written: the process may end.
    void finish();

  private:
    struct Shared;
    // Shared with the writing thread, which may outlive this object.
    std::shared_ptr<Shared> shared_;
};

} // namespace vxr::app
