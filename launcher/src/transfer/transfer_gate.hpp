#pragma once
// What the player controls of the transfers in flight: a pause that stops them all at once,
// and one speed limit that all of them share. Every piece of a body passes the gate before
// it is written, so the limit holds however many connections are open, and a change to it
// takes effect at the next piece. A transfer stopped by the pause keeps what it has written
// and continues from there once the gate opens again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace vxr::transfer {

// The lowest limit the gate takes: below it, one piece of a body (64 KiB) would wait long
// enough to look like a stalled server.
inline constexpr std::uint64_t kMinRateLimit = std::uint64_t{16} * 1024;

class TransferGate {
  public:
    using Clock = std::chrono::steady_clock;

    TransferGate() = default;
    TransferGate(const TransferGate&) = delete;
    TransferGate& operator=(const TransferGate&) = delete;

    void pause();
    void resume();
    bool paused() const;

    // Bytes a second for all transfers together; none: as fast as they come. A limit under
    // kMinRateLimit is taken as kMinRateLimit.
    void set_limit(std::optional<std::uint64_t> bytes_per_second);
    std::optional<std::uint64_t> limit() const;

    // For each piece a transfer received: false while paused (the transfer stops and keeps
    // what it has); otherwise waits as long as the limit asks, then counts the bytes.
    [[nodiscard]] bool admit(std::size_t bytes);
    // The same for a body already read whole: waits for the limit, even while paused.
    void charge(std::size_t bytes);
    // Returns at once when not paused, else when resumed.
    void wait_while_paused();

    // Every byte admitted or charged so far: the figures of the running update.
    std::uint64_t bytes_passed() const;

  private:
    struct State {
        bool paused = false;
        std::optional<std::uint64_t> limit;
        // When the bytes admitted so far are paid for at the limit: a piece passes once this
        // is not ahead of now, and moves it on by the piece's time.
        Clock::time_point paid_until{};
        std::uint64_t passed = 0;
    };
    enum class WhilePaused { Refuse, Pass };
    bool pass(std::size_t bytes, WhilePaused while_paused);

    platform::Guarded<State> state_;
};

// A rate as curl's --limit-rate spells it: bytes a second, or with a suffix K, M or G (of
// 1024; either case) and perhaps a fraction: "4M" is 4 MiB/s, "1.5k" 1536 B/s. 0 means no
// limit; any other rate is a limit, at least one byte a second (the gate raises it to
// kMinRateLimit).
Result<std::optional<std::uint64_t>> parse_rate_limit(std::string_view text);

} // namespace vxr::transfer
