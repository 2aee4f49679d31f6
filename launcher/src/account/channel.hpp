#pragma once
// The worker channel: unbounded, any number of senders, one receiver that the UI thread
// polls without blocking. A send after the receiver is gone fails; workers ignore that.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "account/worker_event.hpp"

namespace vxr::account {

namespace detail {
struct ChannelState {
    std::mutex lock;
    std::deque<WorkerEvent> queue;
    bool receiver_alive = true;
};
} // namespace detail

class Sender {
  public:
    explicit Sender(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    // false when the receiver is gone; the event is dropped.
    bool send(WorkerEvent event) const;
    Sender clone() const { return *this; }

  private:
    std::shared_ptr<detail::ChannelState> state_;
};

class Receiver {
  public:
    explicit Receiver(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) = default;
    Receiver& operator=(Receiver&&) = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    std::optional<WorkerEvent> try_recv();

  private:
    std::shared_ptr<detail::ChannelState> state_;
};

struct Channel {
    Sender tx;
    Receiver rx;
};

Channel make_channel();

} // namespace vxr::account
