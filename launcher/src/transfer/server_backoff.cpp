#include "transfer/server_backoff.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <random>
#include <utility>

namespace vxr::transfer {

namespace {

using std::chrono::milliseconds;

// More delta-seconds digits than this are a wait far beyond the cap anyway.
constexpr std::size_t kMostDeltaDigits = 9;
// The longest HTTP date ("Wednesday, 09-Nov-94 08:49:37 GMT" and the like, with room).
constexpr std::size_t kMostDateBytes = 64;
// Past this many requests at once the server is taken to have no limit again.
constexpr double kUnlimitedFrom = 64.0;
// The back-off doubles at most this many times before the cap holds it anyway.
constexpr int kMostDoublings = 16;

std::optional<milliseconds> delta_seconds(std::string_view value) {
    if (value.empty() ||
        !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (value.size() > kMostDeltaDigits)
        return kMostServerWait;
    unsigned long seconds = 0;
    std::from_chars(value.data(), value.data() + value.size(), seconds);
    return std::min<milliseconds>(std::chrono::seconds(seconds), kMostServerWait);
}

// The three forms RFC 9110 asks a recipient to read, all in GMT. Day and month names are
// read in the C locale, which the launcher never changes.
std::optional<std::time_t> http_date(std::string_view value) {
    if (value.size() > kMostDateBytes)
        return std::nullopt;
    const std::string text(value);
    for (const char* form :
         {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
        std::tm tm{};
        const char* end = ::strptime(text.c_str(), form, &tm);
        if (end != nullptr && *end == '\0')
            return ::timegm(&tm);
    }
    return std::nullopt;
}

} // namespace

std::optional<milliseconds> retry_after_wait(std::string_view value,
                                             std::chrono::system_clock::time_point now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
    if (auto delta = delta_seconds(value))
        return delta;
    const auto date = http_date(value);
    if (!date)
        return std::nullopt;
    const auto wait = std::chrono::system_clock::from_time_t(*date) - now;
    return std::clamp<milliseconds>(std::chrono::duration_cast<milliseconds>(wait), milliseconds(0),
                                    kMostServerWait);
}

std::string server_of(std::string_view url) {
    const auto scheme = url.find("://");
    const auto from = scheme == std::string_view::npos ? 0 : scheme + 3;
    return std::string(url.substr(0, url.find_first_of("/?#", from)));
}

// ---- ServerBackoff ------------------------------------------------------------------------

ServerBackoff::ServerBackoff(milliseconds pause)
    : pause_(pause), servers_(Servers{{}, std::minstd_rand(std::random_device{}())}) {}

// Taking a place frees nothing that another caller waits for, so nobody is woken.
ServerBackoff::Pass ServerBackoff::enter(const std::string& server) {
    return servers_.with_lock([&](platform::Guarded<Servers>::Locked& servers) {
        for (;;) {
            Server& s = servers->by_name[server];
            const auto now = Clock::now();
            if (now < s.resume_at) {
                servers.wait_until(s.resume_at);
                continue;
            }
            if (s.limit > 0.0 && static_cast<double>(s.out) >= std::floor(s.limit)) {
                servers.wait();
                continue;
            }
            ++s.out;
            return Pass(this, server, now);
        }
    });
}

void ServerBackoff::give_back(const std::string& server) {
    servers_.change([&](Servers& servers) { --servers.by_name[server].out; });
}

void ServerBackoff::note_served(const std::string& server) {
    servers_.change([&](Servers& servers) {
        Server& s = servers.by_name[server];
        --s.out;
        s.shedding = false;
        s.rounds = 0;
        // One more request at once for every limit's worth served, as a congestion window
        // opens, until the server looks unlimited again.
        if (s.limit > 0.0) {
            s.limit += 1.0 / s.limit;
            if (s.limit >= kUnlimitedFrom)
                s.limit = 0.0;
        }
    });
}

bool ServerBackoff::note_shed(const std::string& server, Clock::time_point sent,
                              std::optional<milliseconds> asked) {
    return servers_.change([&](Servers& servers) {
        Server& s = servers.by_name[server];
        const auto now = Clock::now();
        if (!s.shedding) {
            s.shedding = true;
            s.streak_began = now;
        }
        const bool patient = now - s.streak_began < kServerPatience;
        // The answers to one crowd of requests come together: they make one round of the
        // back-off and halve the requests at once only once. A request sent after the last
        // round began starts the next.
        if (sent >= s.round_began) {
            ++s.rounds;
            s.round_began = now;
            const double out = static_cast<double>(s.out);
            s.limit = std::max(1.0, (s.limit > 0.0 ? std::min(s.limit, out) : out) / 2.0);
        }
        const milliseconds wait =
            asked ? std::max(*asked, kLeastServerWait) : own_wait(servers.jitter, s.rounds);
        s.resume_at = std::max(s.resume_at, now + wait);
        --s.out;
        return patient;
    });
}

// The pause, doubled for every round of shed answers in a row, plus up to half of it again at
// random, so that transfers turned away together do not all come back together.
milliseconds ServerBackoff::own_wait(std::minstd_rand& jitter, int rounds) const {
    const milliseconds first = std::max(pause_, kLeastServerWait);
    const int doublings = std::clamp(rounds - 1, 0, kMostDoublings);
    const milliseconds step = std::min<milliseconds>(first * (1LL << doublings), kMostServerWait);
    std::uniform_int_distribution<long long> extra(0, step.count() / 2);
    return std::min<milliseconds>(step + milliseconds(extra(jitter)), kMostServerWait);
}

// ---- Pass ---------------------------------------------------------------------------------

ServerBackoff::Pass::Pass(Pass&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), server_(std::move(other.server_)),
      sent_(other.sent_) {}

ServerBackoff::Pass::~Pass() {
    if (owner_)
        owner_->give_back(server_);
}

void ServerBackoff::Pass::served() {
    if (auto* owner = std::exchange(owner_, nullptr))
        owner->note_served(server_);
}

bool ServerBackoff::Pass::shed(std::optional<milliseconds> asked) {
    if (auto* owner = std::exchange(owner_, nullptr))
        return owner->note_shed(server_, sent_, asked);
    return true;
}

} // namespace vxr::transfer
