#pragma once
// Keyboard and mouse events, handed to the toolkit a frame's worth at a time.
//
// The toolkit's window backend records key state, not key events: a press and a release
// of the same key that arrive between two frames cancel out, and the key is lost. A key
// typed while the keyboard focus is still moving (right after Enter, or after a click that
// opens the dialog) lands in the field that is losing the focus, or in none. So events
// wait here and each frame takes, in order, only those it can honour: it stops before a
// second change of the same key or button, and after an event that may move the focus it
// holds the keyboard back until the focus has settled.

#include <cstddef>
#include <deque>
#include <vector>

namespace vxr::app {

struct InputEvent {
    enum class Kind { Key, Char, MouseButton, Scroll };
    Kind kind = Kind::Key;
    int code = 0;   // key or button number (Key, MouseButton)
    int action = 0; // press, release or repeat, as the window system numbers them
    int mods = 0;
    unsigned codepoint = 0; // Char
    double dx = 0, dy = 0;  // Scroll
    // Set by whoever queues the event: Enter, Tab or a mouse button may move the focus.
    bool may_move_focus = false;
};

// Frames the keyboard waits after an event that may move the focus: one in which the
// state asks for the focus, one in which the toolkit moves it, and one in which the field
// it moved to is newly active and still ignores typed characters.
inline constexpr int kFocusSettleFrames = 3;

class InputQueue {
  public:
    void push(const InputEvent& event) { events_.push_back(event); }

    // The events for the next frame, oldest first.
    std::vector<InputEvent> take_frame();

    // Input that arrives while the window draws nothing (the game is running) is dropped.
    void clear() {
        events_.clear();
        keyboard_hold_ = 0;
    }

    // Events are still waiting: the next frame should come at once.
    bool pending() const { return !events_.empty(); }

  private:
    std::deque<InputEvent> events_;
    int keyboard_hold_ = 0; // frames left before keyboard events flow again
};

} // namespace vxr::app
