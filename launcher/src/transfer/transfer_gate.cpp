#include "transfer/transfer_gate.hpp"

#include <algorithm>

namespace vxr::transfer {

namespace {

// Time unused while no bytes came is not saved up beyond this: after an idle spell the
// transfers may run ahead of the limit by at most this much, not by the whole spell.
constexpr std::chrono::milliseconds kMostSavedUp{250};

TransferGate::Clock::duration time_of(std::size_t bytes, std::uint64_t per_second) {
    return std::chrono::duration_cast<TransferGate::Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes) / static_cast<double>(per_second)));
}

} // namespace

void TransferGate::pause() {
    state_.change([](State& s) { s.paused = true; });
}

void TransferGate::resume() {
    state_.change([](State& s) { s.paused = false; });
}

bool TransferGate::paused() const {
    return state_.read([](const State& s) { return s.paused; });
}

void TransferGate::set_limit(std::optional<std::uint64_t> bytes_per_second) {
    if (bytes_per_second)
        bytes_per_second = std::max(*bytes_per_second, kMinRateLimit);
    // What was paid for at the old limit is forgotten: the new one counts from now.
    state_.change([&](State& s) {
        s.limit = bytes_per_second;
        s.paid_until = Clock::now();
    });
}

std::optional<std::uint64_t> TransferGate::limit() const {
    return state_.read([](const State& s) { return s.limit; });
}

bool TransferGate::admit(std::size_t bytes) {
    return pass(bytes, WhilePaused::Refuse);
}

void TransferGate::charge(std::size_t bytes) {
    (void)pass(bytes, WhilePaused::Pass);
}

void TransferGate::wait_while_paused() {
    state_.wait([](const State& s) { return !s.paused; });
}

std::uint64_t TransferGate::bytes_passed() const {
    return state_.read([](const State& s) { return s.passed; });
}

bool TransferGate::pass(std::size_t bytes, WhilePaused while_paused) {
    return state_.with_lock([&](auto& locked) {
        for (;;) {
            State& s = *locked;
            if (s.paused && while_paused == WhilePaused::Refuse)
                return false;
            if (!s.limit) {
                s.passed += bytes;
                return true;
            }
            const auto now = Clock::now();
            if (s.paid_until <= now) {
                s.paid_until =
                    std::max(s.paid_until, now - kMostSavedUp) + time_of(bytes, *s.limit);
                s.passed += bytes;
                return true;
            }
            // Woken early by a pause or a new limit, which may change the answer.
            locked.wait_until(s.paid_until);
        }
    });
}

Result<std::optional<std::uint64_t>> parse_rate_limit(std::string_view text) {
    const std::string_view wrong = "a rate is a number of bytes, or of K, M or G, such as 4M";
    std::uint64_t scale = 1;
    if (!text.empty()) {
        switch (text.back()) {
        case 'k':
        case 'K': scale = std::uint64_t{1} << 10; break;
        case 'm':
        case 'M': scale = std::uint64_t{1} << 20; break;
        case 'g':
        case 'G': scale = std::uint64_t{1} << 30; break;
        default: break;
        }
        if (scale != 1)
            text.remove_suffix(1);
    }
    // Whole digits, then perhaps a point and more digits; nothing else.
    const auto point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : text.substr(point + 1);
    auto all_digits = [](std::string_view t) {
        return std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (whole.empty() || whole.size() > 12 || fraction.size() > 6 || !all_digits(whole) ||
        !all_digits(fraction) || (point != std::string_view::npos && fraction.empty()))
        return fail(std::string(wrong));
    double value = 0;
    for (char c : whole)
        value = value * 10 + (c - '0');
    double place = 0.1;
    for (char c : fraction) {
        value += (c - '0') * place;
        place /= 10;
    }
    const double bytes = value * static_cast<double>(scale);
    if (bytes >= 1e15)
        return fail(std::string(wrong));
    if (bytes == 0)
        return std::optional<std::uint64_t>{};
    // A positive rate under one byte a second is still a limit, held to the gate's floor,
    // never the "no limit" that a cut to zero would make of it.
    return std::optional<std::uint64_t>{
        std::max<std::uint64_t>(static_cast<std::uint64_t>(bytes), 1)};
}

} // namespace vxr::transfer
