#pragma once
// One frame's decisions, apart from drawing: idling while the client runs, the status
// snapshot, the automatic application of a staged launcher update, draining the worker
// channel, and when the next frame should come.

#include <chrono>
#include <optional>

#include "app/launcher_app.hpp"

namespace vxr::app {

using Clock = std::chrono::steady_clock;

inline constexpr auto kRestartDelay =
    std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);
inline constexpr auto kFrameAfterRestartSeen = std::chrono::milliseconds(150);
inline constexpr auto kFrameIdle = std::chrono::milliseconds(100);
inline constexpr auto kFrameClientRunning = std::chrono::seconds(3600);

// The wait before the next frame; zero means at once. Absent: no request, only input
// wakes the loop.
using NextFrame = std::optional<std::chrono::milliseconds>;

struct FrameStart {
    bool draw = false;       // false: the frame ends here
    StatusSnapshot snapshot; // valid when draw is true
    NextFrame next_frame;    // requests made so far
};

// Steps before drawing. May end the process (staged update due) through the exit effect.
FrameStart begin_frame(LauncherApp& app, Clock::time_point now);

// The pacing request after drawing, merged with what the frame already asked for.
NextFrame end_frame(const LauncherApp& app, NextFrame requested);

} // namespace vxr::app
