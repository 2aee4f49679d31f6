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
    : record_(record), held_(slots), finished_(slots, false) {}

// Called with the lock held, so that lines and captions of different slots never
// interleave; the record's own lock is taken inside and never the other way round.
void InOrderNarration::tell(const Said& said) {
    if (said.is_status)
        change_record(record_, said.text, said.progress);
    else
        platform::log_line(said.text);
}

void InOrderNarration::line(std::size_t slot, std::string text) {
    std::lock_guard guard(lock_);
    Said said{std::move(text), false, std::nullopt};
    if (slot == turn_)
        tell(said);
    else
        held_[slot].push_back(std::move(said));
}

void InOrderNarration::status(std::size_t slot, std::string text, std::optional<float> progress) {
    std::lock_guard guard(lock_);
    Said said{std::move(text), true, progress};
    if (slot == turn_)
        tell(said);
    else
        held_[slot].push_back(std::move(said));
}

void InOrderNarration::finish(std::size_t slot) {
    {
        std::lock_guard guard(lock_);
        finished_[slot] = true;
        while (turn_ < finished_.size() && finished_[turn_]) {
            ++turn_;
            if (turn_ == held_.size())
                break;
            for (const Said& said : held_[turn_])
                tell(said);
            held_[turn_].clear();
            held_[turn_].shrink_to_fit();
        }
    }
    // Also wakes whoever waits for this very slot, even when the turn did not move.
    turn_moved_.notify_all();
}

void InOrderNarration::wait_until_near(std::size_t slot, std::size_t ahead) {
    std::unique_lock guard(lock_);
    turn_moved_.wait(guard, [&] { return slot < turn_ + ahead; });
}

void InOrderNarration::wait_until_finished(std::size_t slot) {
    std::unique_lock guard(lock_);
    turn_moved_.wait(guard, [&] { return finished_[slot]; });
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
