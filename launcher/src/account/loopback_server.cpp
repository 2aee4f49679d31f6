#include "account/loopback_server.hpp"

// Sections: constants; a connection's place; the guarded stream; the guarded server and the
// task queue through which httplib hands it accepted sockets.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <string_view>

#include <fmt/format.h>
#include <httplib.h>

#include "platform/guarded.hpp"
#include "platform/log.hpp"

namespace vxr::account {

namespace {

using Clock = std::chrono::steady_clock;

// httplib listens with a backlog of 5, compiled into its library. A burst of connections would
// overflow it, and the kernel would then drop the real client's handshake, costing it a second
// or more per retry. Connections wait in this queue only until the accepting thread, which
// never waits on a caller, takes them.
constexpr int kBacklog = 128;
// Refused connections are reported once the accepting thread has been idle this long...
constexpr auto kQuietAfterBurst = std::chrono::seconds(1);
// ... or, while a burst goes on, at most this often.
constexpr auto kReportEvery = std::chrono::seconds(5);
// How long a new connection waits for the place of one that has been answered, or of the
// silent one it displaced; their threads only have to close, or notice that their socket was
// shut down.
constexpr auto kMakeRoomWait = std::chrono::seconds(1);
// Bytes taken from the socket at once, never more than the request may still have.
constexpr std::size_t kReadChunk = 4096;

enum class Refusal { TooSlow, HeadTooLarge, TooLarge };

std::string_view status_line(Refusal refusal) {
    switch (refusal) {
    case Refusal::TooSlow: return "408 Request Timeout";
    case Refusal::HeadTooLarge: return "431 Request Header Fields Too Large";
    case Refusal::TooLarge: return "413 Payload Too Large";
    }
    return "400 Bad Request";
}

// Waits until `fd` is ready for `events` or `until` passes; false on time-out or failure.
bool wait_for(int fd, short events, Clock::time_point until) {
    while (true) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0;
    }
}

// Sends without ever blocking past `until`: the count sent, or -1.
ssize_t send_before(int fd, const char* ptr, std::size_t size, Clock::time_point until) {
    while (wait_for(fd, POLLOUT, until)) {
        ssize_t n = ::send(fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return n;
    }
    return -1;
}

// One open connection. While it is listed, the accepting thread may shut its socket down but
// never closes it, so the descriptor cannot have been reused meanwhile.
struct Place {
    Place(int socket, Clock::time_point when) : fd(socket), opened(when) {}

    const int fd;
    const Clock::time_point opened;
    // Set before the caller's first bytes are taken from the socket, so that a caller whose
    // request is arriving is never mistaken for a silent one.
    std::atomic<bool> heard{false};
    // Set once the request line and headers are in: the request is being answered.
    std::atomic<bool> head_in{false};
    // Set once the answer is out: the place is freed a moment later, unasked.
    std::atomic<bool> answered{false};
    // Shut down by the accepting thread; changed only under the server's lock.
    bool cut = false;
};

// A connection's stream: the whole request is read under one deadline and one byte budget,
// and the head's bytes and lines are counted as they pass. httplib's own stream bounds each
// read on its own, so a caller dribbling a byte now and then would never run out of time.
class GuardedStream final : public httplib::Stream {
  public:
    GuardedStream(Place& place, const LoopbackLimits& limits)
        : place_(place), limits_(limits), deadline_(place.opened + limits.request_deadline) {}

    bool is_readable() const override {
        return start_ < end_ || wait_for(place_.fd, POLLIN, deadline_);
    }
    bool is_writable() const override { return wait_for(place_.fd, POLLOUT, answer_deadline()); }

    ssize_t read(char* ptr, size_t size) override {
        if (refusal_)
            return -1;
        if (start_ == end_) {
            ssize_t got = fill();
            if (got <= 0)
                return got;
        }
        std::size_t n = std::min(size, end_ - start_);
        if (!head_done_)
            n = pass_head(n);
        if (n == 0)
            return -1;
        std::memcpy(ptr, buffer_.data() + start_, n);
        start_ += n;
        return static_cast<ssize_t>(n);
    }

    using httplib::Stream::write;
    ssize_t write(const char* ptr, size_t size) override {
        // httplib's own answer to a request cut short gives way to send_refusal().
        if (refusal_)
            return static_cast<ssize_t>(size);
        return send_before(place_.fd, ptr, size, answer_deadline());
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        ip = "127.0.0.1";
        port = 0;
    }
    socket_t socket() const override { return place_.fd; }

    // Tells a caller whose request was cut short why, if it still listens.
    void send_refusal() const {
        if (!refusal_)
            return;
        const std::string text =
            fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                        status_line(*refusal_));
        const auto until = Clock::now() + limits_.answer_deadline;
        for (std::size_t sent = 0; sent < text.size();) {
            ssize_t n = send_before(place_.fd, text.data() + sent, text.size() - sent, until);
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

  private:
    // Takes what has arrived, up to what the request may still have: the count, 0 at the end
    // of the stream, -1 when the deadline passed, the budget is spent or the socket failed.
    ssize_t fill() {
        if (received_ >= limits_.max_request) {
            refusal_ = Refusal::TooLarge;
            return -1;
        }
        const std::size_t want = std::min(buffer_.size(), limits_.max_request - received_);
        while (true) {
            if (!wait_for(place_.fd, POLLIN, deadline_)) {
                if (Clock::now() >= deadline_)
                    refusal_ = Refusal::TooSlow;
                return -1;
            }
            place_.heard = true;
            ssize_t n = ::recv(place_.fd, buffer_.data(), want, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            if (n > 0) {
                start_ = 0;
                end_ = static_cast<std::size_t>(n);
                received_ += end_;
            }
            return n;
        }
    }

    // Counts the head's bytes and lines among the next `n` buffered bytes and returns how many
    // of them may pass: fewer once a head limit is crossed, and the request is then refused.
    std::size_t pass_head(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const char c = buffer_[start_ + i];
            if (++head_bytes_ > limits_.max_head) {
                refusal_ = Refusal::HeadTooLarge;
                return i;
            }
            if (c == '\r')
                continue;
            if (c != '\n') {
                ++line_bytes_;
                continue;
            }
            if (line_bytes_ == 0) { // the blank line that ends the head
                head_done_ = true;
                place_.head_in = true;
                return i + 1;
            }
            if (++head_lines_ > limits_.max_head_lines) {
                refusal_ = Refusal::HeadTooLarge;
                return i;
            }
            line_bytes_ = 0;
        }
        return n;
    }

    Clock::time_point answer_deadline() const {
        if (!answer_by_)
            answer_by_ = Clock::now() + limits_.answer_deadline;
        return *answer_by_;
    }

    Place& place_;
    const LoopbackLimits& limits_;
    const Clock::time_point deadline_;
    mutable std::optional<Clock::time_point> answer_by_;
    std::array<char, kReadChunk> buffer_{};
    std::size_t start_ = 0, end_ = 0, received_ = 0;
    bool head_done_ = false;
    std::size_t head_bytes_ = 0, head_lines_ = 0, line_bytes_ = 0;
    std::optional<Refusal> refusal_;
};

class GuardedServer final : public httplib::Server {
  public:
    explicit GuardedServer(LoopbackLimits limits);

    int bind();

    // The accepting thread's own steps, called through its task queue (AcceptingThread).
    void start_serving();
    void report_refusals(bool burst_over);
    void finish_serving();

  private:
    using PlaceRef = std::list<Place>::iterator;
    // The open connections and the count of refused ones. A change wakes the accepting
    // thread while it waits for a place to be freed.
    struct Connections {
        std::list<Place> places; // oldest first
        std::size_t refused = 0; // since the last report
        Clock::time_point burst_since;
    };
    using LockedConnections = platform::Guarded<Connections>::Locked;

    // httplib hands each accepted socket here, on the accepting thread: the connection gets a
    // place and a reader at once, or it is closed.
    bool process_and_close_socket(socket_t sock) override;
    bool make_room(LockedConnections& connections);
    void serve(PlaceRef place);
    static PlaceRef longest_silent(Connections& connections);
    std::optional<std::string> take_report(Connections& connections, bool burst_over) const;

    const LoopbackLimits limits_;
    platform::Guarded<Connections> connections_;
    // One reader per place, so that no admitted connection waits for another.
    std::unique_ptr<httplib::ThreadPool> readers_;
};

// The task queue httplib gives each accepted socket to. It runs the hand-over at once, on the
// accepting thread, so that the server sees every connection before it holds a thread.
class AcceptingThread final : public httplib::TaskQueue {
  public:
    explicit AcceptingThread(GuardedServer& server) : server_(server) { server_.start_serving(); }
    void enqueue(std::function<void()> fn) override { fn(); }
    void on_idle() override { server_.report_refusals(true); }
    // Called right after the last accept: when that failed, errno says why, and the caller
    // of listen_after_bind reads it once this returns.
    void shutdown() override {
        const int accept_error = errno;
        server_.finish_serving();
        errno = accept_error;
    }

  private:
    GuardedServer& server_;
};

GuardedServer::GuardedServer(LoopbackLimits limits) : limits_(std::move(limits)) {
    // Wakes the idle accepting thread, so the end of a burst of refusals is seen.
    set_idle_interval(kQuietAfterBurst);
    new_task_queue = [this] { return new AcceptingThread(*this); };
}

// The backlog is widened here, on the thread that binds, before the accepting thread starts:
// stop() may close the socket from another thread at any time after that.
int GuardedServer::bind() {
    int port = bind_to_any_port("127.0.0.1");
    // Listening again on the bound socket only changes its backlog; on failure httplib's own
    // stays.
    if (port >= 0)
        (void)::listen(svr_sock_, kBacklog);
    return port;
}

void GuardedServer::start_serving() {
    readers_ = std::make_unique<httplib::ThreadPool>(limits_.max_connections);
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
    std::optional<std::string> report;
    bool admitted = false;
    connections_.with_lock([&](LockedConnections& connections) {
        if (connections->places.size() < limits_.max_connections || make_room(connections)) {
            auto place = connections->places.emplace(connections->places.end(), sock, Clock::now());
            readers_->enqueue([this, place] { serve(place); });
            admitted = true;
        }
        report = take_report(*connections, false);
    });
    if (!admitted)
        ::close(sock);
    if (report)
        platform::log_line(*report);
    return admitted;
}

// Every place is taken. A connection whose answer is out frees its place in a moment, so the
// new one waits for that: a caller that asks again as soon as it has its answer is never
// refused. Otherwise the connection that has waited longest without a word gives up its
// place, or the new one is refused; either way one connection is counted as refused.
bool GuardedServer::make_room(LockedConnections& connections) {
    auto place_free = [&](const Connections& now) {
        return now.places.size() < limits_.max_connections;
    };
    const auto& places = connections->places;
    if (std::any_of(places.begin(), places.end(),
                    [](const Place& p) { return p.answered.load(); }) &&
        connections.wait_for(kMakeRoomWait, place_free))
        return true;
    if (connections->refused++ == 0)
        connections->burst_since = Clock::now();
    PlaceRef silent = longest_silent(*connections);
    if (silent == connections->places.end())
        return false;
    ::shutdown(silent->fd, SHUT_RDWR);
    silent->cut = true;
    return connections.wait_for(kMakeRoomWait, place_free);
}

// A byte waiting in the socket counts as heard: a caller whose request has arrived but is not
// read yet is never taken for a silent one.
GuardedServer::PlaceRef GuardedServer::longest_silent(Connections& connections) {
    auto& places = connections.places;
    for (auto it = places.begin(); it != places.end(); ++it) {
        int waiting = 0;
        if (!it->cut && !it->heard && ::ioctl(it->fd, FIONREAD, &waiting) == 0 && waiting == 0)
            return it;
    }
    return places.end();
}

void GuardedServer::serve(PlaceRef place) {
    GuardedStream stream(*place, limits_);
    bool closed = false;
    // One request per connection: an unread body can never be taken for a next request.
    // A failed request ends its connection all the same.
    (void)process_request(stream, true, closed, [](httplib::Request&) {});
    stream.send_refusal();
    place->answered = true;
    ::shutdown(place->fd, SHUT_RDWR);
    // Closed and unlisted in one step: the accepting thread never sees a listed descriptor
    // that may have been reused, nor more descriptors than places.
    connections_.change([&](Connections& connections) {
        ::close(place->fd);
        connections.places.erase(place);
    });
}

std::optional<std::string> GuardedServer::take_report(Connections& connections,
                                                      bool burst_over) const {
    if (connections.refused == 0 ||
        (!burst_over && Clock::now() - connections.burst_since < kReportEvery))
        return std::nullopt;
    std::string text = fmt::format("{} refused {} connection(s) beyond the limit of {}",
                                   limits_.log_name, connections.refused, limits_.max_connections);
    connections.refused = 0;
    return text;
}

void GuardedServer::report_refusals(bool burst_over) {
    // Only the accepting thread waits, and it is the one counting: nobody to wake.
    const std::optional<std::string> report = connections_.change_quietly(
        [&](Connections& connections) { return take_report(connections, burst_over); });
    if (report)
        platform::log_line(*report);
}

// After the last accept: requests still arriving are not read any further; those being
// answered finish within their deadlines.
void GuardedServer::finish_serving() {
    // Cutting a connection frees no place by itself, so nobody is woken.
    connections_.change_quietly([](Connections& connections) {
        for (Place& place : connections.places) {
            if (!place.cut && !place.head_in) {
                ::shutdown(place.fd, SHUT_RDWR);
                place.cut = true;
            }
        }
    });
    if (readers_)
        readers_->shutdown();
    readers_.reset();
    report_refusals(true);
}

} // namespace

std::unique_ptr<httplib::Server> make_loopback_server(LoopbackLimits limits) {
    return std::make_unique<GuardedServer>(std::move(limits));
}

int bind_loopback(httplib::Server& server) {
    // Only make_loopback_server's servers come here.
    return static_cast<GuardedServer&>(server).bind();
}

} // namespace vxr::account
