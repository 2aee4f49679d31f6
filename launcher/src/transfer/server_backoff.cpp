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

// A place, or when the request may look again for one: `ready_at` stays as it was while only
// the limit holds it back.
std::optional<ServerBackoff::Pass> ServerBackoff::take_place(Servers& servers,
                                                             const std::string& server,
                                                             FileWait* file, Clock::time_point now,
                                                             Clock::time_point& ready_at) {
    Server& s = servers.by_name[server];
    ready_at = std::max(
        {s.asked_until, s.guessed_until, file != nullptr ? file->resume_at : Clock::time_point{}});
    if (now < ready_at)
        return std::nullopt;
    if (s.limit > 0.0 && static_cast<double>(s.out) >= std::floor(s.limit))
        return std::nullopt;
    ++s.out;
    return Pass(this, server, now, file);
}

// Taking a place frees nothing that another caller waits for, so nobody is woken.
ServerBackoff::Pass ServerBackoff::enter(const std::string& server, FileWait* file) {
    return servers_.with_lock([&](platform::Guarded<Servers>::Locked& servers) {
        for (;;) {
            const auto now = Clock::now();
            Clock::time_point ready_at{};
            if (auto pass = take_place(*servers, server, file, now, ready_at))
                return std::move(*pass);
            if (now < ready_at)
                servers.wait_until(ready_at);
            else
                servers.wait();
        }
    });
}

std::optional<ServerBackoff::Pass> ServerBackoff::try_enter(const std::string& server,
                                                            FileWait* file) {
    return servers_.with_lock([&](platform::Guarded<Servers>::Locked& servers) {
        Clock::time_point ready_at{};
        return take_place(*servers, server, file, Clock::now(), ready_at);
    });
}

void ServerBackoff::give_back(const std::string& server) {
    servers_.change([&](Servers& servers) { --servers.by_name[server].out; });
}

// A served answer shows the server taking requests again: our own guess at its wait is
// dropped at once (what it asked for stands), and the requests at once grow back.
void ServerBackoff::note_served(const std::string& server, FileWait* file) {
    servers_.change([&](Servers& servers) {
        Server& s = servers.by_name[server];
        --s.out;
        s.shedding = false;
        s.rounds = 0;
        s.last_served = Clock::now();
        s.guessed_until = Clock::time_point{};
        if (file != nullptr)
            file->refusals = 0;
        // A whole request more for each served answer up to where the first round of the last
        // refusals left the limit, as a window starts again; above it, one more for every
        // limit's worth served, until the server looks unlimited again.
        if (s.limit > 0.0) {
            s.limit += s.limit < s.regrow_to ? 1.0 : 1.0 / s.limit;
            if (s.limit >= kUnlimitedFrom)
                s.limit = 0.0;
        }
    });
}

bool ServerBackoff::note_shed(const std::string& server, Clock::time_point sent, FileWait* file,
                              std::optional<milliseconds> asked) {
    return servers_.change([&](Servers& servers) {
        Server& s = servers.by_name[server];
        const auto now = Clock::now();
        if (!s.shedding) {
            s.shedding = true;
            s.streak_began = now;
        }
        const bool patient = now - s.streak_began < kServerPatience;
        // The answers to one crowd of requests come together: they make one round and halve
        // the requests at once only once. A request sent after the last round began starts
        // the next. The first round leaves the limit where it goes on from, one request at a
        // time; further rounds without a served answer between lower it below that, and served
        // answers bring it back there quickly.
        if (sent >= s.round_began) {
            ++s.rounds;
            s.round_began = now;
            const double out = static_cast<double>(s.out);
            s.limit = std::max(1.0, (s.limit > 0.0 ? std::min(s.limit, out) : out) / 2.0);
            if (s.rounds == 1)
                s.regrow_to = s.limit;
        }
        --s.out;
        if (asked) {
            // What the server asks for holds for every transfer to it.
            const auto until = now + std::max(*asked, kLeastServerWait);
            s.asked_until = std::max(s.asked_until, until);
            if (file != nullptr) {
                ++file->refusals;
                file->resume_at = until;
            }
            return patient;
        }
        if (file == nullptr) {
            // A request for no file in particular (the manifest, before any file) has no wait
            // of its own: every transfer waits with it.
            s.guessed_until = std::max(
                s.guessed_until, now + doubling_wait(servers.jitter, first_step(), s.rounds - 1));
            return patient;
        }
        // Only the refused file waits, doubling for each refusal of it in a row. While the
        // server serves others it asks again soon, as it may be next; while the server has
        // served nothing for a whole pause, it waits as long as for a server that refuses
        // everything, the pause doubled.
        const bool serving =
            s.last_served != Clock::time_point{} && now - s.last_served < first_step();
        file->resume_at =
            now + doubling_wait(servers.jitter, serving ? kLeastServerWait : first_step(),
                                file->refusals);
        ++file->refusals;
        return patient;
    });
}

milliseconds ServerBackoff::first_step() const {
    return std::max(pause_, kLeastServerWait);
}

// `first` doubled `steps` times, plus up to half of it again at random, so that transfers
// turned away together do not all come back together.
milliseconds ServerBackoff::doubling_wait(std::minstd_rand& jitter, milliseconds first,
                                          int steps) const {
    const int doublings = std::clamp(steps, 0, kMostDoublings);
    const milliseconds step = std::min<milliseconds>(first * (1LL << doublings), kMostServerWait);
    std::uniform_int_distribution<long long> extra(0, step.count() / 2);
    return std::min<milliseconds>(step + milliseconds(extra(jitter)), kMostServerWait);
}

// ---- Pass ---------------------------------------------------------------------------------

ServerBackoff::Pass::Pass(Pass&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), server_(std::move(other.server_)),
      sent_(other.sent_), file_(other.file_) {}

ServerBackoff::Pass::~Pass() {
    if (owner_)
        owner_->give_back(server_);
}

void ServerBackoff::Pass::served() {
    if (auto* owner = std::exchange(owner_, nullptr))
        owner->note_served(server_, file_);
}

bool ServerBackoff::Pass::shed(std::optional<milliseconds> asked) {
    if (auto* owner = std::exchange(owner_, nullptr))
        return owner->note_shed(server_, sent_, file_, asked);
    return true;
}

} // namespace vxr::transfer
