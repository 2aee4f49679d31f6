#pragma once
// A hostile update server on a free 127.0.0.1 port: it answers each path as told, and on
// command sends endless bodies, wrong lengths, slow bodies, cut-off bodies, redirects and
// huge documents. Plain sockets, so that it can break HTTP where a library would not let it.
// Every answer closes its connection; ranges and conditional requests are honoured only
// where a route says so. It can
// shed load as a busy server or a proxy's connection limit does, and logs when each request
// came and what it was answered.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vxr::test {

struct Fault {
    enum class Kind {
        None,          // the body as it is
        Endless,       // chunked, never ends
        DeclareLength, // Content-Length says `length`, the real body follows
        Slow,          // one byte every `interval`, with the right Content-Length
        CutAt,         // the first `length` bytes, then the connection closes
        Redirect,      // 302 to `location`
    };
    Kind kind = Kind::None;
    std::uint64_t length = 0;
    std::chrono::milliseconds interval{0};
    std::string location;
};

// When a route answers 304 Not Modified: never (conditional headers are ignored), when the
// request's validators match the route's (If-None-Match first, as RFC 9110 orders them), or
// always, as a broken server or cache might, with no body or with the body after the head.
enum class NotModified { Never, WhenValidatorsMatch, Always, AlwaysWithBody };

struct Route {
    int status = 200;
    std::string body;
    Fault fault;
    std::string etag;           // sent when not empty
    bool honour_ranges = false; // "Range" with a matching "If-Range" gets 206 and the rest
    int faulty_requests = -1;   // the fault applies to this many requests only (-1: all)
    // Built on each request instead of `body` when set (huge documents).
    std::function<std::string()> make_body;
    std::string last_modified; // sent when not empty
    NotModified not_modified = NotModified::Never;
};

// Load shedding for the paths that start with `prefix`: every request within `first` of the
// first such request is answered `status`, and so are each path's first `first_per_path`
// requests after that, each with "Retry-After" when `retry_after` gives one; every request beyond
// `most_in_flight` at once (0: no limit) is answered `busy_status`.
struct Shedding {
    std::string prefix;
    std::chrono::milliseconds first{0};
    int first_per_path = 0; // as an edge filling its cache turns each file away at first
    std::size_t most_in_flight = 0;
    int status = 503;
    std::function<std::string()> retry_after; // for `first`; empty text: none
    int busy_status = 429;
    std::function<std::string()> busy_retry_after; // for `most_in_flight`
    // How long a request that is served holds its place first, as a busy back end would.
    std::chrono::milliseconds hold{0};
};

// An HTTP date `ahead` from now, as "Retry-After" may give it.
inline std::string http_date_in(std::chrono::seconds ahead) {
    const std::time_t when =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + ahead);
    std::tm tm{};
    ::gmtime_r(&when, &tm);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return text;
}

// What one request asked for, as the server saw it.
struct SeenRequest {
    std::string path;
    std::string range;
    std::string if_range;
    std::string if_none_match;
    std::string if_modified_since;
    std::uint64_t body_bytes_sent = 0;
    std::chrono::steady_clock::time_point arrived;  // once its head was read
    std::chrono::steady_clock::time_point answered; // once its head was about to be sent
    int status = 0;
    std::string retry_after;
};

class FaultServer {
  public:
    FaultServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0)
            throw std::runtime_error("fault server: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    FaultServer(const FaultServer&) = delete;
    FaultServer& operator=(const FaultServer&) = delete;
    ~FaultServer() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::vector<std::thread> workers;
        {
            std::lock_guard guard(lock_);
            workers.swap(workers_);
        }
        for (auto& w : workers)
            w.join();
    }

    void route(const std::string& path, Route r) {
        std::lock_guard guard(lock_);
        routes_[path] = std::move(r);
    }
    void shed(Shedding s) {
        std::lock_guard guard(lock_);
        shedding_ = std::move(s);
        shedding_since_.reset();
        asked_.clear();
    }
    std::string url(const std::string& path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::vector<SeenRequest> seen(const std::string& path) {
        std::unique_lock guard(lock_);
        wait_until_answered(guard);
        std::vector<SeenRequest> out;
        for (const auto& s : seen_)
            if (s.path == path)
                out.push_back(s);
        return out;
    }
    // Every request whose path starts with `prefix`, in the order they were answered.
    std::vector<SeenRequest> seen_below(const std::string& prefix) {
        std::unique_lock guard(lock_);
        wait_until_answered(guard);
        std::vector<SeenRequest> out;
        for (const auto& s : seen_)
            if (s.path.starts_with(prefix))
                out.push_back(s);
        return out;
    }

  private:
    // A request is recorded once its answer is sent, which a client may read first: what was
    // seen is read once every request in flight has been answered (or after a long while,
    // should one never be).
    void wait_until_answered(std::unique_lock<std::mutex>& guard) {
        answered_.wait_for(guard, std::chrono::seconds(10), [&] { return in_flight_ == 0; });
    }

    void accept_loop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_)
                    return;
                continue;
            }
            std::lock_guard guard(lock_);
            workers_.emplace_back([this, fd] {
                serve(fd);
                ::close(fd);
            });
        }
    }

    static std::string lower(std::string s) {
        for (auto& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }

    // Reads up to the end of the head; nothing the launcher sends has a body.
    std::optional<std::string> read_head(int fd) {
        std::string head;
        char buf[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            if (stopping_ || ::poll(&p, 1, 100) < 0)
                return std::nullopt;
            if (!(p.revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                return std::nullopt;
            head.append(buf, static_cast<std::size_t>(n));
        }
        return head;
    }

    static std::string header_of(const std::string& head, const std::string& name) {
        const std::string h = lower(head);
        const auto at = h.find("\r\n" + lower(name) + ":");
        if (at == std::string::npos)
            return {};
        auto start = at + name.size() + 3;
        const auto end = head.find("\r\n", start);
        while (start < end && head[start] == ' ')
            ++start;
        return head.substr(start, end - start);
    }

    bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            if (stopping_)
                return false;
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // Answers a request that the shedding rule turns away, and says whether it did.
    bool shed_load(int fd, SeenRequest& seen) {
        const auto now = std::chrono::steady_clock::now();
        int status = 0;
        std::chrono::milliseconds hold{0};
        std::function<std::string()> retry_after;
        {
            std::lock_guard guard(lock_);
            if (!shedding_ || !seen.path.starts_with(shedding_->prefix))
                return false;
            if (!shedding_since_)
                shedding_since_ = now;
            if (now < *shedding_since_ + shedding_->first ||
                ++asked_[seen.path] <= shedding_->first_per_path) {
                status = shedding_->status;
                retry_after = shedding_->retry_after;
            } else if (shedding_->most_in_flight > 0 && in_flight_ > shedding_->most_in_flight) {
                status = shedding_->busy_status;
                retry_after = shedding_->busy_retry_after;
            } else {
                hold = shedding_->hold;
            }
        }
        if (status == 0) {
            std::this_thread::sleep_for(hold); // the back end at work, not a wait for anything
            return false;
        }
        seen.status = status;
        seen.retry_after = retry_after ? retry_after() : "";
        std::string response = "HTTP/1.1 " + std::to_string(status) + " Busy\r\n";
        if (!seen.retry_after.empty())
            response += "Retry-After: " + seen.retry_after + "\r\n";
        response += "Content-Length: 4\r\nConnection: close\r\n\r\nbusy";
        seen.answered = std::chrono::steady_clock::now();
        // Recorded before it is sent: a test that reads what was seen once its client has the
        // answer must find it there.
        record(std::move(seen));
        send_all(fd, response);
        return true;
    }

    void serve(int fd) {
        auto head = read_head(fd);
        if (!head)
            return;
        const auto sp1 = head->find(' ');
        const auto sp2 = head->find(' ', sp1 + 1);
        SeenRequest seen;
        seen.arrived = std::chrono::steady_clock::now();
        seen.path = head->substr(sp1 + 1, sp2 - sp1 - 1);
        seen.range = header_of(*head, "Range");
        seen.if_range = header_of(*head, "If-Range");
        seen.if_none_match = header_of(*head, "If-None-Match");
        seen.if_modified_since = header_of(*head, "If-Modified-Since");
        struct InFlight {
            FaultServer& server;
            explicit InFlight(FaultServer& s) : server(s) {
                std::lock_guard guard(server.lock_);
                ++server.in_flight_;
            }
            ~InFlight() {
                {
                    std::lock_guard guard(server.lock_);
                    --server.in_flight_;
                }
                server.answered_.notify_all();
            }
        } counted(*this);
        if (shed_load(fd, seen))
            return;
        Route r;
        bool found = false;
        {
            std::lock_guard guard(lock_);
            if (auto it = routes_.find(seen.path); it != routes_.end()) {
                r = it->second;
                found = true;
                if (it->second.faulty_requests == 0)
                    r.fault = Fault{};
                else if (it->second.faulty_requests > 0)
                    --it->second.faulty_requests;
            }
        }
        if (!found)
            r = Route{404, "not here"};
        std::string body = r.make_body ? r.make_body() : r.body;

        int status = r.status;
        std::string extra;
        std::uint64_t offset = 0;
        if (!r.etag.empty())
            extra += "ETag: " + r.etag + "\r\n";
        if (!r.last_modified.empty())
            extra += "Last-Modified: " + r.last_modified + "\r\n";
        if (not_modified(r, seen)) {
            seen.status = 304;
            seen.answered = std::chrono::steady_clock::now();
            std::string response =
                "HTTP/1.1 304 Not Modified\r\n" + extra + "Connection: close\r\n";
            if (r.not_modified == NotModified::AlwaysWithBody) {
                response += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
                seen.body_bytes_sent = body.size();
            } else {
                response += "\r\n";
            }
            send_all(fd, response);
            record(std::move(seen));
            return;
        }
        if (r.honour_ranges && seen.range.starts_with("bytes=") && seen.if_range == r.etag) {
            offset = std::stoull(seen.range.substr(6));
            status = 206;
            extra += "Content-Range: bytes " + std::to_string(offset) + "-" +
                     std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) + "\r\n";
            body.erase(0, offset);
        }
        seen.status = status;
        seen.answered = std::chrono::steady_clock::now();
        if (r.fault.kind == Fault::Kind::Redirect) {
            seen.status = 302;
            send_all(fd, "HTTP/1.1 302 Found\r\nLocation: " + r.fault.location +
                             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            record(std::move(seen));
            return;
        }
        const std::string reason = status == 206   ? "Partial Content"
                                   : status == 200 ? "OK"
                                                   : "Status";
        std::string response = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" +
                               extra + "Connection: close\r\n";
        switch (r.fault.kind) {
        case Fault::Kind::Endless: {
            send_all(fd, response + "Transfer-Encoding: chunked\r\n\r\n");
            const std::string chunk = "10000\r\n" + std::string(0x10000, 'e') + "\r\n";
            while (send_all(fd, chunk))
                seen.body_bytes_sent += 0x10000;
            break;
        }
        case Fault::Kind::DeclareLength:
            send_all(fd,
                     response + "Content-Length: " + std::to_string(r.fault.length) + "\r\n\r\n");
            if (send_all(fd, body))
                seen.body_bytes_sent = body.size();
            break;
        case Fault::Kind::Slow:
            send_all(fd, response + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            for (char c : body) {
                if (!send_all(fd, std::string_view(&c, 1)))
                    break;
                ++seen.body_bytes_sent;
                std::this_thread::sleep_for(r.fault.interval);
            }
            break;
        case Fault::Kind::CutAt: {
            send_all(fd, response + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            const auto n = std::min<std::uint64_t>(r.fault.length, body.size());
            if (send_all(fd, std::string_view(body).substr(0, n)))
                seen.body_bytes_sent = n;
            break;
        }
        case Fault::Kind::None:
        case Fault::Kind::Redirect:
            send_all(fd, response + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n");
            if (send_all(fd, body))
                seen.body_bytes_sent = body.size();
            break;
        }
        record(std::move(seen));
    }

    static bool not_modified(const Route& r, const SeenRequest& seen) {
        switch (r.not_modified) {
        case NotModified::Never: return false;
        case NotModified::Always:
        case NotModified::AlwaysWithBody: return true;
        case NotModified::WhenValidatorsMatch:
            if (!seen.if_none_match.empty())
                return !r.etag.empty() && seen.if_none_match == r.etag;
            return !r.last_modified.empty() && seen.if_modified_since == r.last_modified;
        }
        return false;
    }

    void record(SeenRequest seen) {
        std::lock_guard guard(lock_);
        seen_.push_back(std::move(seen));
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<std::thread> workers_;
    std::map<std::string, Route> routes_;
    std::vector<SeenRequest> seen_;
    std::optional<Shedding> shedding_;
    std::optional<std::chrono::steady_clock::time_point> shedding_since_;
    std::map<std::string, int> asked_; // requests for each path since shedding began
    std::size_t in_flight_ = 0;
    std::condition_variable answered_; // in_flight_ went down
};

} // namespace vxr::test
