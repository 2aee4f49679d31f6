#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/input_queue.hpp"

namespace vxr::app {
namespace {

constexpr int kPress = 1, kRelease = 0;
constexpr int kEnter = 257, kKeyA = 65, kKeyB = 66;

InputEvent key(int code, int action) {
    return {.kind = InputEvent::Kind::Key,
            .code = code,
            .action = action,
            .may_move_focus = code == kEnter && action == kPress};
}
InputEvent character(char c) {
    return {.kind = InputEvent::Kind::Char, .codepoint = static_cast<unsigned>(c)};
}
InputEvent button(int action) {
    return {
        .kind = InputEvent::Kind::MouseButton, .code = 0, .action = action, .may_move_focus = true};
}

// One letter per event: "a" press, "a" char, "A" release ("^a" is a release), "E" Enter
// press, "e" Enter release, "M" mouse press, "m" mouse release.
std::string describe(const InputEvent& e) {
    switch (e.kind) {
    case InputEvent::Kind::Char: return std::string(1, static_cast<char>(e.codepoint));
    case InputEvent::Kind::MouseButton: return e.action == kPress ? "M" : "m";
    case InputEvent::Kind::Scroll: return "s";
    case InputEvent::Kind::Key: break;
    }
    if (e.code == kEnter)
        return e.action == kPress ? "E" : "e";
    const std::string name(1, static_cast<char>('a' + e.code - kKeyA));
    return e.action == kPress ? "+" + name : "-" + name;
}

// Each frame's events, joined with spaces; frames separated by " | ".
std::string frames(InputQueue& queue, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        std::string frame;
        for (const auto& e : queue.take_frame())
            frame += (frame.empty() ? "" : " ") + describe(e);
        out += (i ? " | " : "") + frame;
    }
    return out;
}

void type(InputQueue& queue, int code, char c) {
    queue.push(key(code, kPress));
    queue.push(character(c));
    queue.push(key(code, kRelease));
}

TEST(InputQueue, APressAndItsReleaseNeverShareAFrame) {
    InputQueue queue;
    type(queue, kKeyA, 'a');
    type(queue, kKeyB, 'b');
    // The release of "a" waits for the next frame, where "b" follows it.
    EXPECT_EQ(frames(queue, 3), "+a a | -a +b b | -b");
    EXPECT_FALSE(queue.pending());
}

TEST(InputQueue, KeysAfterEnterWaitUntilTheFocusHasMoved) {
    InputQueue queue;
    type(queue, kKeyA, 'a');
    queue.push(key(kEnter, kPress));
    queue.push(key(kEnter, kRelease));
    type(queue, kKeyB, 'b');
    // Enter ends its frame; the keyboard then waits while the focus moves to the next
    // field, and only then does typing continue.
    EXPECT_EQ(frames(queue, 7), "+a a | -a E |  |  | e +b b | -b | ");
}

TEST(InputQueue, TypingRightAfterAClickWaitsForTheDialogsField) {
    InputQueue queue;
    queue.push(button(kPress));
    queue.push(button(kRelease));
    type(queue, kKeyA, 'a');
    // The press and the release are separate frames; the keyboard then waits for the
    // focus the click asked for.
    EXPECT_EQ(frames(queue, 6), "M | m |  |  | +a a | -a");
}

TEST(InputQueue, ClearDropsWaitingInputAndTheHold) {
    InputQueue queue;
    queue.push(key(kEnter, kPress));
    type(queue, kKeyA, 'a');
    EXPECT_EQ(frames(queue, 1), "E");
    queue.clear();
    EXPECT_FALSE(queue.pending());
    type(queue, kKeyB, 'b');
    EXPECT_EQ(frames(queue, 1), "+b b");
}

} // namespace
} // namespace vxr::app
