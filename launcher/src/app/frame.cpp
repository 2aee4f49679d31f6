/*
 * Settles what one frame does before drawing and how long the loop may then sleep. begin_frame
 * takes a status snapshot, handles a due restart, feeds both event channels through handle_event
 * and expires an old launch failure. The wait it leaves in next_frame is meant for end_frame,
 * which merges it with the idle pace. While the client runs, nothing is drained or drawn and the
 * long wait stands.
 */
#include "app/frame.hpp"

#include <algorithm>

#include "platform/log.hpp"

namespace vxr::app {

namespace {

NextFrame earliest(NextFrame a, NextFrame b) {
    // An absent request asks for no wake-up, so the other one wins: absent and 100 ms give 100 ms.
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

} // namespace

FrameStart begin_frame(LauncherApp& app, Clock::time_point now) {
    FrameStart start;
    if (std::holds_alternative<ClientRunning>(app.request)) {
        start.next_frame =
            std::chrono::duration_cast<std::chrono::milliseconds>(kFrameClientRunning);
        return start;
    }

    start.snapshot = app.update_status->snapshot();
    sample_transfer_speed(app, now);

    if (start.snapshot.restart_required) {
        // The deadline is set once, by the first frame that sees the flag; later frames only
        // compare against it, so redraws cannot push the restart back.
        if (!app.restart_deadline) {
            app.restart_deadline = now + std::chrono::duration_cast<Clock::duration>(kRestartDelay);
            app.update_status->set_status("Restarting launcher...");
            start.snapshot.status = "Restarting launcher...";
            start.next_frame = kFrameAfterRestartSeen;
        } else if (now >= *app.restart_deadline) {
            platform::log_line("[LAUNCHER] Auto-applying launcher update");
            if (app.effects.run_update_script)
                app.effects.run_update_script(app.install_dir);
            if (app.effects.exit_process)
                app.effects.exit_process(0);
            return start; // only reached when the exit is a test's recorder
        }
    }

    // Taken before the channels are drained, so that only a failure raised by these events costs a
    // second snapshot.
    const bool had_failure = app.launch_failure.has_value();
    while (auto event = app.event_rx.try_recv())
        handle_event(app, std::move(*event), EventFrom::Request);
    while (auto event = app.session_restore.rx.try_recv())
        handle_event(app, std::move(*event), EventFrom::SessionRestore);
    // A launch that failed just now started a repair run: this frame already sees it, so
    // PLAY cannot be pressed again before the installation was checked.
    if (app.launch_failure && !had_failure)
        start.snapshot = app.update_status->snapshot();
    expire_launch_failure(app, start.snapshot, now);

    start.draw = true;
    return start;
}

NextFrame end_frame(const LauncherApp& app, NextFrame requested) {
    if (std::holds_alternative<ClientRunning>(app.request))
        return requested;
    if (app.dragging)
        return std::chrono::milliseconds(0);
    return earliest(requested, kFrameIdle);
}

} // namespace vxr::app
