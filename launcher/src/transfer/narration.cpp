#include "transfer/narration.hpp"

#include <utility>

#include "platform/log.hpp"

namespace vxr::transfer {

namespace {

void change_record(StatusBoard& record, std::string text, std::optional<float> progress) {
    if (progress)
        record.set_status(std::move(text), *progress);
    else
        record.set_status(std::move(text));
}

} // namespace

InOrderNarration::InOrderNarration(StatusBoard& record, std::size_t slots)
    : record_(record),
      turns_(Turns{std::vector<std::vector<Said>>(slots), std::vector<bool>(slots, false), 0}) {}

// Called with the lock held, so that lines and captions of different slots never
// interleave; the record's own lock is taken inside and never the other way round.
void InOrderNarration::tell(const Said& said) {
    if (said.is_status)
        change_record(record_, said.text, said.progress);
    else
        platform::log_line(said.text);
}

// What is held moves neither the turn nor a slot's end, so nobody is woken.
void InOrderNarration::speak_or_hold(std::size_t slot, Said said) {
    turns_.change_quietly([&](Turns& turns) {
        if (slot == turns.turn)
            tell(said);
        else
            turns.held[slot].push_back(std::move(said));
    });
}

void InOrderNarration::line(std::size_t slot, std::string text) {
    speak_or_hold(slot, Said{std::move(text), false, std::nullopt});
}

void InOrderNarration::status(std::size_t slot, std::string text, std::optional<float> progress) {
    speak_or_hold(slot, Said{std::move(text), true, progress});
}

// Also wakes whoever waits for this very slot, even when the turn did not move.
void InOrderNarration::finish(std::size_t slot) {
    turns_.change([&](Turns& turns) {
        turns.finished[slot] = true;
        while (turns.turn < turns.finished.size() && turns.finished[turns.turn]) {
            ++turns.turn;
            if (turns.turn == turns.held.size())
                break;
            for (const Said& said : turns.held[turns.turn])
                tell(said);
            turns.held[turns.turn].clear();
            turns.held[turns.turn].shrink_to_fit();
        }
    });
}

void InOrderNarration::wait_until_near(std::size_t slot, std::size_t ahead) {
    turns_.wait([&](const Turns& turns) { return slot < turns.turn + ahead; });
}

void InOrderNarration::wait_until_finished(std::size_t slot) {
    turns_.wait([&](const Turns& turns) { return turns.finished[slot]; });
}

void say(const Narrator& to, std::string line) {
    if (to.in_order)
        to.in_order->line(to.slot, std::move(line));
    else
        platform::log_line(line);
}

void show(const Narrator& to, std::string status) {
    if (to.in_order)
        to.in_order->status(to.slot, std::move(status), std::nullopt);
    else
        to.record->set_status(std::move(status));
}

void show(const Narrator& to, std::string status, float progress) {
    if (to.in_order)
        to.in_order->status(to.slot, std::move(status), progress);
    else
        to.record->set_status(std::move(status), progress);
}

} // namespace vxr::transfer
