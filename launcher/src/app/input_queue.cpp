/*
 * Releases queued input in arrival order, ending a frame's batch at the first event that must
 * wait; whatever follows stays queued, even if it could have gone.
 */
#include "app/input_queue.hpp"

#include <algorithm>

namespace vxr::app {

namespace {

bool is_keyboard(const InputEvent& e) {
    return e.kind == InputEvent::Kind::Key || e.kind == InputEvent::Kind::Char;
}

// Two events change the same key or button.
bool same_control(const InputEvent& a, const InputEvent& b) {
    return a.kind == b.kind && a.code == b.code &&
           (a.kind == InputEvent::Kind::Key || a.kind == InputEvent::Kind::MouseButton);
}

} // namespace

std::vector<InputEvent> InputQueue::take_frame() {
    std::vector<InputEvent> frame;
    // Counts down once per call: after a focus event sets 3, the next two calls hold the keyboard
    // back and the third lets it through.
    if (keyboard_hold_ > 0)
        --keyboard_hold_;
    while (!events_.empty()) {
        const InputEvent& next = events_.front();
        if (is_keyboard(next) && keyboard_hold_ > 0)
            break;
        if (std::any_of(frame.begin(), frame.end(),
                        [&](const InputEvent& taken) { return same_control(taken, next); }))
            break;
        frame.push_back(next);
        events_.pop_front();
        // Reads the copy, because the pop has ended the life of what next refers to.
        if (frame.back().may_move_focus) {
            keyboard_hold_ = kFocusSettleFrames;
            break;
        }
    }
    return frame;
}

} // namespace vxr::app
