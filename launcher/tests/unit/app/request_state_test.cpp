#include <gtest/gtest.h>

#include <array>

#include "app/request_state.hpp"

namespace vxr::app {
namespace {

// The states in the order of the table's columns.
const std::array<RequestState, 5> kStates = {Idle{}, SignInInFlight{}, TicketInFlight{},
                                             TicketAbandoned{}, ClientRunning{}};
const char* const kNames[] = {"idle", "signing in", "ticket in flight", "ticket abandoned",
                              "client running"};

// Every (state, event) pair: the state it leads to, column by column.
TEST(RequestState, EveryEventFromEveryState) {
    const RequestState I = Idle{}, S = SignInInFlight{}, T = TicketInFlight{},
                       A = TicketAbandoned{}, C = ClientRunning{};
    struct Row {
        RequestEvent event;
        const char* name;
        std::array<RequestState, 5> after; // from idle, signing in, ticket, abandoned, client
    } rows[] = {
        // A new request starts only when none runs.
        {RequestEvent::SignInStarted, "sign-in started", {S, S, T, A, C}},
        {RequestEvent::TicketRequested, "PLAY", {T, S, T, A, C}},
        // Signing out drops a ticket's answer but not the request itself.
        {RequestEvent::SignedOut, "signed out", {I, S, A, A, C}},
        // Any end of a request frees the player to start another, unless a client runs.
        {RequestEvent::Answered, "answered", {I, I, I, I, C}},
        {RequestEvent::ClientFailed, "client failed", {I, I, I, I, C}},
        {RequestEvent::TicketDropped, "ticket dropped", {I, I, I, I, C}},
        // Only a ticket the player still waits for starts the client.
        {RequestEvent::ClientStarted, "client started", {I, S, C, A, C}},
    };
    for (const Row& row : rows) {
        for (std::size_t i = 0; i < kStates.size(); ++i) {
            SCOPED_TRACE(std::string(row.name) + " from " + kNames[i]);
            EXPECT_EQ(next_request_state(kStates[i], row.event).index(), row.after[i].index());
        }
    }
}

} // namespace
} // namespace vxr::app
