#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stderr_capture.hpp"
#include "transfer/narration.hpp"
#include "update/update_status.hpp"

namespace vxr::transfer {
namespace {

using update::StatusSnapshot;
using update::UpdateStatus;

// One thing a slot says: a line, or a caption (with a progress when it has
// one).
struct Said {
    std::size_t slot;
    std::string text;
    bool caption = false;
    float progress = -1.0f;
};

struct NarrationCase {
    const char* label;
    std::vector<Said> said;            // in the order the slots say them
    std::vector<std::size_t> finished; // in the order the slots finish
};

// Whatever order the slots speak and finish in, lines and captions come out in
// slot order, each slot's in the order it said them.
TEST(InOrderNarration, TellsEverySlotInTurn) {
    const std::vector<NarrationCase> cases = {
        {"in order", {{0, "a"}, {0, "A", true}, {1, "b"}, {2, "c"}}, {0, 1, 2}},
        {"backwards",
         {{2, "c1"}, {2, "C", true, 0.5f}, {1, "b1"}, {0, "a1"}, {2, "c2"}, {0, "A", true}},
         {2, 1, 0}},
        {"the middle first",
         {{1, "b1"}, {1, "B", true}, {0, "a1"}, {2, "c1"}, {1, "b2"}},
         {1, 0, 2}},
        {"a silent slot", {{2, "c"}, {0, "a"}}, {0, 2, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> captions;
        UpdateStatus record([&](const StatusSnapshot& s) {
            captions.push_back(s.status + "@" + std::to_string(s.progress));
        });
        test::StderrCapture capture;
        {
            InOrderNarration narration(record, 3);
            for (const auto& s : c.said) {
                const Narrator to{&record, &narration, s.slot};
                if (!s.caption)
                    say(to, s.text);
                else if (s.progress >= 0)
                    show(to, s.text, s.progress);
                else
                    show(to, s.text);
            }
            for (std::size_t slot : c.finished)
                narration.finish(slot);
        }
        capture.restore();
        std::vector<std::string> want_lines, want_captions;
        float progress = 0.0f;
        for (std::size_t slot = 0; slot < 3; ++slot)
            for (const auto& s : c.said)
                if (s.slot == slot && !s.caption) {
                    want_lines.push_back(s.text);
                } else if (s.slot == slot) {
                    if (s.progress >= 0)
                        progress = s.progress;
                    want_captions.push_back(s.text + "@" + std::to_string(progress));
                }
        EXPECT_EQ(capture.lines(), want_lines);
        EXPECT_EQ(captions, want_captions);
    }
}

} // namespace
} // namespace vxr::transfer
