#pragma once
// Waiting for a server that sheds load. A server that answers 503 Service Unavailable or
// 429 Too Many Requests is not failing the file: it asks to be left alone for a while,
// often saying how long in "Retry-After". What it says holds for every transfer to it. When
// it does not say, only the refused file waits, for a back-off that doubles with jitter,
// while the others go on: a server that serves some requests and refuses others (an edge
// filling its cache, an origin at its limit) is up, and holding every file back for each
// refusal would crawl. The back-off starts short while the server serves others, and at the
// caller's pause while it serves nothing, as for a server that refuses everything. Fewer
// transfers go to it at once after refusals, halving as a congestion window does, and
// served answers add them back.

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/guarded.hpp"

namespace vxr::transfer {

// The longest wait a server may ask for; a longer one, or a date further ahead, is cut to
// this, and our own back-off never grows past it.
inline constexpr std::chrono::seconds kMostServerWait{60};
// The shortest wait after a shed answer, whatever the server or the caller says: an answer
// of "Retry-After: 0" must not turn into a tight loop.
inline constexpr std::chrono::milliseconds kLeastServerWait{250};
// How many shed answers one file takes before its download gives up, however the server
// spaces them.
inline constexpr int kMostShedAnswersPerFile = 30;
// How long a server may turn every request away before shed answers count as failures.
inline constexpr std::chrono::minutes kServerPatience{10};

// Whether an answer with this status says the server sheds load.
inline bool is_shedding(int status) {
    return status == 503 || status == 429;
}

// The wait a "Retry-After" value asks for as of `now`: delta-seconds or an HTTP date (the
// IMF-fixdate and the two obsolete forms), cut to kMostServerWait; a date already past
// asks for none. Anything else is no value at all.
std::optional<std::chrono::milliseconds>
retry_after_wait(std::string_view value, std::chrono::system_clock::time_point now);

// "scheme://authority" of a URL: what one back-off is kept for.
std::string server_of(std::string_view url);

// One back-off per server, shared by every transfer that holds it. Safe to use from many
// threads.
class ServerBackoff {
  public:
    using Clock = std::chrono::steady_clock;

    // One file's own back-off, kept by its download from one request to the next.
    struct FileWait {
        int refusals = 0; // in a row
        Clock::time_point resume_at{};
    };

    // `pause` is the back-off's first step when a server asks for no particular wait.
    explicit ServerBackoff(std::chrono::milliseconds pause);
    ServerBackoff(const ServerBackoff&) = delete;
    ServerBackoff& operator=(const ServerBackoff&) = delete;

    // A request's place at a server: taken before it is sent, given back with its answer.
    class Pass {
      public:
        Pass(Pass&& other) noexcept;
        Pass& operator=(Pass&&) = delete;
        ~Pass(); // given back as neither served nor shed when nothing else was said

        // The server answered, and did not shed load.
        void served();
        // The server shed load, asking for `asked` (none: it did not say). Whether to keep
        // waiting for it: false once it has turned everything away for kServerPatience.
        bool shed(std::optional<std::chrono::milliseconds> asked);

      private:
        friend class ServerBackoff;
        Pass(ServerBackoff* owner, std::string server, Clock::time_point sent, FileWait* file)
            : owner_(owner), server_(std::move(server)), sent_(sent), file_(file) {}
        ServerBackoff* owner_;
        std::string server_;
        Clock::time_point sent_;
        FileWait* file_;
    };

    // Blocks until a request to `server` may be sent: once the server's wait and the file's
    // own have passed and fewer than its current limit of requests are out. A request for
    // no file in particular (the manifest) has no wait of its own: the server's stands for it.
    Pass enter(const std::string& server, FileWait* file = nullptr);
    // The same without blocking: nothing when the request would have to wait.
    std::optional<Pass> try_enter(const std::string& server, FileWait* file = nullptr);

  private:
    struct Server {
        Clock::time_point asked_until{}; // as the server asked: never cut short
        // Our own back-off after a refusal of a request for no file: dropped once it serves.
        Clock::time_point guessed_until{};
        // Requests out at once; unlimited until the server first sheds load.
        double limit = 0.0;
        // Served answers add a whole request at once up to this, one per limit's worth above.
        double regrow_to = 0.0;
        std::size_t out = 0;
        bool shedding = false; // every answer since streak_began was shed
        Clock::time_point streak_began{};
        int rounds = 0; // of refusals, since the server last served
        Clock::time_point round_began{};
        Clock::time_point last_served{}; // none yet: the epoch
    };
    struct Servers {
        std::map<std::string, Server> by_name;
        std::minstd_rand jitter;
    };

    std::optional<Pass> take_place(Servers& servers, const std::string& server, FileWait* file,
                                   Clock::time_point now, Clock::time_point& ready_at);
    void give_back(const std::string& server);
    void note_served(const std::string& server, FileWait* file);
    bool note_shed(const std::string& server, Clock::time_point sent, FileWait* file,
                   std::optional<std::chrono::milliseconds> asked);
    std::chrono::milliseconds doubling_wait(std::minstd_rand& jitter,
                                            std::chrono::milliseconds first, int steps) const;
    std::chrono::milliseconds first_step() const;

    std::chrono::milliseconds pause_;
    platform::Guarded<Servers> servers_;
};

} // namespace vxr::transfer
