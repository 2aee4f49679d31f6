/*
 * Passes worker events to the receiver through one mutex-guarded deque that both ends share by
 * pointer, so its state outlives whichever end goes first.
 */
#include "account/channel.hpp"

namespace vxr::account {

bool Sender::send(WorkerEvent event) const {
    std::lock_guard guard(state_->lock);
    if (!state_->receiver_alive)
        return false;
    state_->queue.push_back(std::move(event));
    return true;
}

Receiver::~Receiver() {
    // A moved-from Receiver holds a null pointer; only the one still owning the state closes the
    // channel.
    if (!state_)
        return;
    std::lock_guard guard(state_->lock);
    state_->receiver_alive = false;
    state_->queue.clear();
}

std::optional<WorkerEvent> Receiver::try_recv() {
    std::lock_guard guard(state_->lock);
    if (state_->queue.empty())
        return std::nullopt;
    WorkerEvent event = std::move(state_->queue.front());
    state_->queue.pop_front();
    return event;
}

Channel make_channel() {
    auto state = std::make_shared<detail::ChannelState>();
    return Channel{Sender(state), Receiver(state)};
}

} // namespace vxr::account
