#pragma once
// What downloads say: their lines on standard error and the captions of the shared record.
// Several downloads may run at once, yet the player and the log must see one story told in
// the order of the manifest. So each download tells its part into a numbered slot; the
// slot whose turn it is speaks at once, the others are held and replayed, in order, as the
// turn reaches them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded.hpp"
#include "transfer/status_board.hpp"

namespace vxr::transfer {

class InOrderNarration {
  public:
    InOrderNarration(StatusBoard& record, std::size_t slots);
    InOrderNarration(const InOrderNarration&) = delete;
    InOrderNarration& operator=(const InOrderNarration&) = delete;

    void line(std::size_t slot, std::string text);
    void status(std::size_t slot, std::string text, std::optional<float> progress);
    // The slot has said everything; the turn passes on once it is this slot's.
    void finish(std::size_t slot);
    // Blocks until `slot` is fewer than `ahead` slots after the one whose turn it is, so
    // that what is held for later never grows without bound.
    void wait_until_near(std::size_t slot, std::size_t ahead);
    // Blocks until `slot` has finished.
    void wait_until_finished(std::size_t slot);

  private:
    struct Said {
        std::string text;
        bool is_status = false;
        std::optional<float> progress;
    };
    // Whose turn it is and what the others hold for theirs. A change wakes whoever waits
    // for the turn to come near a slot or for a slot to finish.
    struct Turns {
        std::vector<std::vector<Said>> held;
        std::vector<bool> finished;
        std::size_t turn = 0;
    };
    void tell(const Said& said);
    void speak_or_hold(std::size_t slot, Said said);

    StatusBoard& record_;
    platform::Guarded<Turns> turns_;
};

// Where one download's words go: into its slot when it runs beside others, else straight
// out.
struct Narrator {
    StatusBoard* record = nullptr;
    InOrderNarration* in_order = nullptr;
    std::size_t slot = 0;
};

void say(const Narrator& to, std::string line);
void show(const Narrator& to, std::string status);
void show(const Narrator& to, std::string status, float progress);

} // namespace vxr::transfer
