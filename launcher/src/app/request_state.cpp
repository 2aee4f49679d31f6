/*
 * Decides each step of the one-request state machine without side effects: the caller passes the
 * current state and an event, and must store the returned state itself.
 */
#include "app/request_state.hpp"

namespace vxr::app {

RequestState next_request_state(const RequestState& state, RequestEvent event) {
    // Must precede the switch: otherwise a late Answered would turn a running client back to Idle.
    if (std::holds_alternative<ClientRunning>(state))
        return state;
    switch (event) {
    case RequestEvent::SignInStarted:
        return is_busy(state) ? state : RequestState{SignInInFlight{}};
    case RequestEvent::TicketRequested:
        return is_busy(state) ? state : RequestState{TicketInFlight{}};
    case RequestEvent::SignedOut:
        return std::holds_alternative<TicketInFlight>(state) ? RequestState{TicketAbandoned{}}
                                                             : state;
    case RequestEvent::ClientStarted:
        return std::holds_alternative<TicketInFlight>(state) ? RequestState{ClientRunning{}}
                                                             : state;
    // These end a request of either kind, an abandoned ticket included.
    case RequestEvent::Answered:
    case RequestEvent::ClientFailed:
    case RequestEvent::TicketDropped: return Idle{};
    }
    return state;
}

} // namespace vxr::app
