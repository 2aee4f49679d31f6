#pragma once
// The player's one request at a time: a sign-in, a game ticket, or the client it started.
// One value says which, so "busy" and "a ticket is on its way" cannot disagree, and a
// client cannot run while a request is still counted as in flight.

#include <variant>

namespace vxr::app {

struct Idle {};
struct SignInInFlight {};
struct TicketInFlight {};
// The player signed out while the ticket was on its way: the request still runs, so no
// other may start, but its answer is dropped.
struct TicketAbandoned {};
// For good: the launcher closes when the client exits.
struct ClientRunning {};

using RequestState =
    std::variant<Idle, SignInInFlight, TicketInFlight, TicketAbandoned, ClientRunning>;

enum class RequestEvent {
    SignInStarted,   // password or browser sign-in
    TicketRequested, // PLAY
    SignedOut,
    Answered,      // a sign-in's answer, or an error for either kind of request
    ClientStarted, // the ticket came and the client runs
    ClientFailed,  // the ticket came and no client started
    TicketDropped, // the ticket came after sign-out
};

// The state after `event`. A new request starts only from Idle; any end of a request
// returns to Idle, except that a started client stays; an event that cannot follow
// `state` leaves it as it is.
RequestState next_request_state(const RequestState& state, RequestEvent event);

// A request runs (or a client was started by one): no other request may start.
inline bool is_busy(const RequestState& state) {
    return !std::holds_alternative<Idle>(state);
}

} // namespace vxr::app
