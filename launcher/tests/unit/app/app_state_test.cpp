/*
 * Drives the launcher's state through sign-in, ticket, client start, repair and self-update, with
 * recorders in place of the effects that would reach outside. A test either calls a handler
 * directly or queues worker events and lets begin_frame drain them, then reads the state and what
 * the recorders caught. Time is passed in as an argument, so delays are tested without waiting.
 * The last three tests do without the fixture and cover the old launcher file, the status defaults
 * and a channel whose receiver is gone.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/frame.hpp"
#include "app/launcher_app.hpp"
#include "app/leftover.hpp"
#include "support/stderr_capture.hpp"

namespace vxr::app {
namespace {

using test::StderrCapture;

// Stops capturing and gives what was written.
std::string finish(StderrCapture& capture) {
    // Restoring first keeps later output out of the file. The file can still be read afterwards,
    // as it is removed only when the capture is destroyed.
    capture.restore();
    return capture.text();
}

// GoogleTest builds a new fixture for each test, so the records start empty; tests that loop over
// cases reset what they count themselves. The effects capture this and write straight into the
// members below.
struct App : ::testing::Test {
    LauncherApp app{account::make_channel()};
    std::vector<std::string> saved;
    std::vector<std::string> launched;
    std::vector<std::string> tickets_requested;
    Result<Unit> launch_result = Unit{}; // what the next client start comes to
    int minimised = 0;
    int repair_runs = 0;
    App() {
        app.update_status = update::make_update_status();
        app.effects.save_refresh_token = [this](const std::string& t) { saved.push_back(t); };
        app.effects.launch_client = [this](const std::string& t) {
            launched.push_back(t);
            // Read at the time of the call, so a test can change the outcome between two presses.
            return launch_result;
        };
        app.effects.minimize_window = [this] { ++minimised; };
        app.effects.start_game_ticket = [this](Sender, std::string token) {
            tickets_requested.push_back(token);
        };
        app.effects.start_repair_run = [this] {
            ++repair_runs;
            // Only the start of a repair run is played: ready drops and stays down until the test
            // sets it again, which stands for the end of the run.
            app.update_status->change([](StatusSnapshot& s) { s.ready = false; });
        };
    }

    // Signed in on an up-to-date installation, PLAY pressed.
    StatusSnapshot press_play_signed_in() {
        // The request state and the dialog are left alone: unless the app is idle with the dialog
        // closed, the press below is ignored.
        app.auth_state = SignedIn{"Rook"};
        app.access_token = "at";
        app.update_status->change([](StatusSnapshot& s) { s.ready = true; });
        // The press is judged by this copy, so ready has to be set before it is taken.
        StatusSnapshot status = app.update_status->snapshot();
        press_play(app, status);
        return status;
    }
};

TEST_F(App, AuthenticatedWithRefreshToken) {
    // An old error, an open dialog, a running request and typed text are set up first, so that the
    // checks below show which of them a sign-in clears.
    app.auth_state = AuthError{"old"};
    app.login_open = true;
    app.request = SignInInFlight{};
    app.email = "a@b";
    app.password = "pw";
    StderrCapture capture;
    handle_event(app, Authenticated{"Rook", "at1", std::string("rt-12345")});
    std::string log = finish(capture);
    // The log gives the token's length, not its text: "rt-12345" has 8 characters.
    EXPECT_EQ(log, "[AUTH] Authenticated event \u2014 refresh_token present: true (len=8)\n");
    EXPECT_EQ(std::get<SignedIn>(app.auth_state).display_name, "Rook");
    EXPECT_EQ(app.access_token, "at1");
    EXPECT_EQ(saved, std::vector<std::string>{"rt-12345"});
    EXPECT_FALSE(app.login_open);
    EXPECT_FALSE(is_busy(app.request));
    EXPECT_EQ(app.password, "");
    // Only the password is wiped; the address stays in its field.
    EXPECT_EQ(app.email, "a@b");
}

TEST_F(App, AuthenticatedWithoutRefreshTokenAndLaterOneWins) {
    StderrCapture capture;
    handle_event(app, Authenticated{"First", "at1", std::nullopt});
    handle_event(app, Authenticated{"Second", "at2", std::nullopt});
    std::string log = finish(capture);
    // The log covers both events, so the first one's two lines are searched for rather than
    // compared with the whole text.
    EXPECT_NE(
        log.find("[AUTH] Authenticated event \u2014 refresh_token present: false (len=0)\n"
                 "[AUTH] No refresh_token in response \u2014 reconnect won't work this session\n"),
        std::string::npos)
        << log;
    EXPECT_TRUE(saved.empty());
    EXPECT_EQ(std::get<SignedIn>(app.auth_state).display_name, "Second");
    EXPECT_EQ(app.access_token, "at2");
}

TEST_F(App, ErrorAndGameTicket) {
    app.auth_state = SignedIn{"Rook"};
    app.access_token = "at";
    app.request = SignInInFlight{};
    app.login_open = true;
    handle_event(app, ErrorEvent{"Game ticket failed: HTTP 401 Unauthorized: expired"});
    // The error replaces SignedIn, yet the access token checked below survives it.
    EXPECT_EQ(std::get<AuthError>(app.auth_state).message,
              "Game ticket failed: HTTP 401 Unauthorized: expired");
    EXPECT_FALSE(is_busy(app.request));
    EXPECT_TRUE(app.login_open); // the dialog stays as it was
    EXPECT_EQ(app.access_token, "at");

    app.request = TicketInFlight{};
    // The state is still AuthError from the event above; with a ticket request in flight, the
    // ticket starts the client all the same.
    handle_event(app, GameTicket{"tkt"});
    EXPECT_EQ(launched, std::vector<std::string>{"tkt"});
    EXPECT_TRUE(std::holds_alternative<ClientRunning>(app.request));
    // A running client counts as busy, which keeps further requests from starting.
    EXPECT_TRUE(is_busy(app.request));
    EXPECT_EQ(minimised, 1);
}

TEST_F(App, EventsOfOneFrameApplyInArrivalOrder) {
    // Both events wait in the queue before one begin_frame. Handled in reverse order, or with only
    // the first one drained, the app would end in AuthError instead of SignedIn.
    app.event_tx.send(ErrorEvent{"boom"});
    app.event_tx.send(Authenticated{"Rook", "at", std::nullopt});
    StderrCapture capture;
    FrameStart start = begin_frame(app, Clock::now());
    finish(capture);
    EXPECT_TRUE(start.draw);
    EXPECT_TRUE(std::holds_alternative<SignedIn>(app.auth_state));
    EXPECT_FALSE(app.event_rx.try_recv());
}

TEST_F(App, Pacing) {
    FrameStart start = begin_frame(app, Clock::now());
    // The wait depends on what happened during the frame: 100 ms normally, none while dragging,
    // and no further frame at all once the client runs.
    EXPECT_EQ(end_frame(app, start.next_frame), std::chrono::milliseconds(100));
    app.dragging = true;
    EXPECT_EQ(end_frame(app, start.next_frame), std::chrono::milliseconds(0));
    app.dragging = false;
    app.request = ClientRunning{}; // a launch in this frame: nothing more is requested
    EXPECT_EQ(end_frame(app, start.next_frame), std::nullopt);
    FrameStart idle = begin_frame(app, Clock::now());
    EXPECT_FALSE(idle.draw);
    // 3,600,000 ms is one hour: with the client running, the launcher neither draws nor wakes
    // often.
    EXPECT_EQ(idle.next_frame, std::chrono::milliseconds(3'600'000));
}

TEST_F(App, StagedUpdateAppliesAfterTheDelay) {
    // Both effects write to one list, so the final comparison also proves that the script is
    // started before the process exits.
    std::vector<std::string> calls;
    app.effects.run_update_script = [&](const std::filesystem::path& dir) {
        calls.push_back("script:" + dir.string());
    };
    app.effects.exit_process = [&](int status) {
        calls.push_back("exit:" + std::to_string(status));
    };
    app.install_dir = "/opt/game";
    app.update_status->change([](StatusSnapshot& s) { s.restart_required = true; });
    const auto t0 = Clock::now();

    // The first frame that sees restart_required starts the delay, so the 1,200 ms count from t0.
    FrameStart first = begin_frame(app, t0);
    EXPECT_EQ(first.snapshot.status, "Restarting launcher...");
    EXPECT_EQ(app.update_status->snapshot().status, "Restarting launcher...");
    EXPECT_EQ(first.next_frame, std::chrono::milliseconds(150));
    // One millisecond short of the delay nothing may run; the frame at exactly 1,200 ms applies
    // the update.
    begin_frame(app, t0 + std::chrono::milliseconds(1199));
    EXPECT_TRUE(calls.empty());

    StderrCapture capture;
    begin_frame(app, t0 + std::chrono::milliseconds(1200));
    EXPECT_EQ(finish(capture), "[LAUNCHER] Auto-applying launcher update\n");
    EXPECT_EQ(calls, (std::vector<std::string>{"script:/opt/game", "exit:0"}));
}

TEST_F(App, SignInSubmitValidates) {
    std::vector<std::string> started;
    app.effects.start_password_sign_in = [&](Sender, std::string e, std::string p) {
        started.push_back(e + "|" + p);
    };
    // Only an empty field is refused. A single space counts as text, and nothing is trimmed before
    // sending.
    struct Case {
        std::string email, password;
        bool starts;
    } cases[] = {
        {"", "pw", false},
        {"a@b", "", false},
        {" ", " ", true},
        {" a@b ", "pw", true},
    };
    for (const auto& c : cases) {
        // A submitted case leaves the app busy, and without this reset the next submit would be
        // ignored.
        app.request = Idle{};
        app.auth_state = SignedOut{};
        app.email = c.email;
        app.password = c.password;
        started.clear();
        submit_email_sign_in(app);
        EXPECT_EQ(!started.empty(), c.starts) << "'" << c.email << "' '" << c.password << "'";
        if (c.starts) {
            EXPECT_EQ(started[0], c.email + "|" + c.password); // sent exactly as typed
            EXPECT_TRUE(std::holds_alternative<SigningIn>(app.auth_state));
        } else {
            EXPECT_EQ(std::get<AuthError>(app.auth_state).message, "Enter an email and password");
        }
    }
}

TEST_F(App, PlayIsHonouredOnlyWhenSignedInReadyIdleAndTheDialogIsClosed) {
    // The first case meets every condition; the others each break one of them, so a refusal can be
    // traced to that condition.
    struct Case {
        const char* name;
        AuthState state;
        bool ready, busy, dialog, requests;
    } cases[] = {
        {"signed in and ready", SignedIn{"Rook"}, true, false, false, true},
        {"signed out", SignedOut{}, true, false, false, false},
        {"after an error", AuthError{"Game ticket failed: HTTP 401 Unauthorized"}, true, false,
         false, false},
        {"signing in", SigningIn{}, true, false, false, false},
        {"update still running", SignedIn{"Rook"}, false, false, false, false},
        {"a request in flight", SignedIn{"Rook"}, true, true, false, false},
        {"dialog open", SignedIn{"Rook"}, true, false, true, false},
    };
    for (const Case& c : cases) {
        app.auth_state = c.state;
        app.access_token = "at";
        app.request = c.busy ? RequestState{SignInInFlight{}} : RequestState{Idle{}};
        app.login_open = c.dialog;
        tickets_requested.clear();
        // Readiness comes from the snapshot handed in: the app's own record is never made ready in
        // this test, and the first case still gets its request.
        StatusSnapshot status;
        status.ready = c.ready;
        press_play(app, status);
        EXPECT_EQ(tickets_requested.size(), c.requests ? 1u : 0u) << c.name;
        EXPECT_EQ(std::holds_alternative<TicketInFlight>(app.request), c.requests) << c.name;
    }
}

TEST_F(App, SigningOutWhileATicketIsOnItsWayStartsNoClient) {
    const StatusSnapshot status = press_play_signed_in();
    EXPECT_EQ(progress_caption(app, status), "Starting\u2026");
    sign_out(app);
    EXPECT_TRUE(is_busy(app.request)) << "the request still runs: no second one may start";
    // Once signed out, the caption falls back to the update status although the request is still
    // running.
    EXPECT_EQ(progress_caption(app, status), status.status);

    StderrCapture capture;
    // The late ticket ends the request without launching anything, which also leaves the app idle
    // for the second press below.
    handle_event(app, GameTicket{"late"});
    EXPECT_EQ(finish(capture),
              "[LAUNCHER] Game ticket arrived after sign-out; not starting the client\n");
    EXPECT_TRUE(launched.empty());
    EXPECT_FALSE(std::holds_alternative<ClientRunning>(app.request));
    EXPECT_EQ(minimised, 0);
    EXPECT_FALSE(is_busy(app.request));
    EXPECT_TRUE(std::holds_alternative<SignedOut>(app.auth_state));

    // A refused ticket after sign-out is not shown either: the player is simply signed out.
    press_play_signed_in();
    sign_out(app);
    handle_event(app, ErrorEvent{"Game ticket failed: HTTP 401 Unauthorized"});
    EXPECT_TRUE(std::holds_alternative<SignedOut>(app.auth_state));
    EXPECT_FALSE(is_busy(app.request));
}

// The start's session restore may end while the player's own sign-in or ticket request
// still runs: it signs the player in, but only the request's own answer lets another start.
TEST_F(App, OnlyTheEndOfARequestClearsItsBusyState) {
    // Counts password and browser sign-ins together; added to the ticket requests, it gives the
    // number of requests started by a case.
    int sign_ins = 0;
    app.effects.start_password_sign_in = [&](Sender, std::string, std::string) { ++sign_ins; };
    app.effects.start_browser_sign_in = [&](Sender) { ++sign_ins; };
    app.update_status->change([](StatusSnapshot& s) { s.ready = true; });
    const StatusSnapshot ready = app.update_status->snapshot();
    using Start = void (*)(LauncherApp&, const StatusSnapshot&);
    const Start play = [](LauncherApp& a, const StatusSnapshot& status) {
        a.auth_state = SignedIn{"Rook"};
        a.access_token = "at-manual";
        press_play(a, status);
    };
    struct Case {
        const char* name;
        Start start;
        WorkerEvent end;
        // True only for the answered ticket, where ClientRunning takes the place of the finished
        // request.
        bool busy_after_end; // a started client keeps it for good
    } cases[] = {
        {"ticket request refused", play, ErrorEvent{"Game ticket failed: HTTP 502 Bad Gateway"},
         false},
        {"password sign-in",
         [](LauncherApp& a, const StatusSnapshot&) {
             a.login_open = true;
             a.email = "a@b";
             a.password = "pw";
             submit_email_sign_in(a);
         },
         Authenticated{"Rook", "at-manual", std::nullopt}, false},
        {"browser sign-in",
         [](LauncherApp& a, const StatusSnapshot&) {
             a.login_open = true;
             start_browser_sign_in(a);
         },
         ErrorEvent{"Token exchange failed: HTTP 400 Bad Request"}, false},
        {"ticket request answered", play, GameTicket{"tkt"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.auth_state = SignedOut{};
        app.request = Idle{};
        sign_ins = 0;
        tickets_requested.clear();
        launched.clear();
        c.start(app, ready);
        ASSERT_EQ(sign_ins + tickets_requested.size(), 1u);

        StderrCapture capture;
        // The restore answers with the same event type as a sign-in but over its own channel,
        // which is what separates it from the answer to the player's request.
        app.session_restore.tx.send(Authenticated{"Restored", "at-restored", std::nullopt});
        begin_frame(app, Clock::now());
        EXPECT_EQ(std::get<SignedIn>(app.auth_state).display_name, "Restored");
        // With the dialog closed, the player signed in and the status ready, only the busy request
        // can stop the press that follows.
        EXPECT_FALSE(app.login_open);
        EXPECT_TRUE(is_busy(app.request)) << "the request still runs";

        // Nothing else starts while it runs.
        press_play(app, ready);
        // Filled in again so that the submit is not turned away for an empty field, which would
        // hide a missing busy check.
        app.email = "a@b";
        app.password = "pw";
        submit_email_sign_in(app);
        start_browser_sign_in(app);
        EXPECT_EQ(sign_ins + tickets_requested.size(), 1u) << "a second request started";

        // The request's own answer comes over the app's event channel, and this is the one that
        // ends the busy state.
        app.event_tx.send(c.end);
        begin_frame(app, Clock::now());
        finish(capture);
        EXPECT_EQ(is_busy(app.request), c.busy_after_end);
        EXPECT_EQ(launched.size(), c.busy_after_end ? 1u : 0u);
    }
}

TEST_F(App, AFailedLaunchIsShownAndRepairedOncePerPress) {
    struct Case {
        const char* error;
    } cases[] = {{"Game client not found"},
                 {"Failed to start the game client: Permission denied (os error 13)"}};
    for (const Case& c : cases) {
        repair_runs = 0;
        minimised = 0;
        press_play_signed_in();
        // Set after the press, as the result matters only when the ticket arrives and the client
        // is started.
        launch_result = fail(c.error);
        handle_event(app, GameTicket{"tkt"});

        EXPECT_FALSE(std::holds_alternative<ClientRunning>(app.request)) << c.error;
        EXPECT_FALSE(is_busy(app.request)) << c.error;
        EXPECT_EQ(minimised, 0) << "the window stays up: " << c.error;
        EXPECT_TRUE(std::holds_alternative<SignedIn>(app.auth_state)) << c.error;
        EXPECT_EQ(repair_runs, 1) << c.error;

        // The caption says why while the repair run works, and PLAY waits for its end.
        StatusSnapshot repairing = app.update_status->snapshot();
        EXPECT_EQ(progress_caption(app, repairing), c.error);
        EXPECT_FALSE(play_enabled(app, repairing));
        // Taken after the failure was reported, so adding kLaunchFailureShown is sure to reach the
        // end of the display time.
        const auto now = std::chrono::steady_clock::now();
        // The caption goes only when two conditions hold: its time is up and the status is ready.
        // Here the time is up but the repair still runs; further down, the run has ended but the
        // time has not.
        expire_launch_failure(app, repairing, now + kLaunchFailureShown);
        EXPECT_EQ(progress_caption(app, repairing), c.error) << "kept until the run ends";

        app.update_status->change([](StatusSnapshot& s) {
            s.ready = true;
            s.status = "Ready to play!";
        });
        const StatusSnapshot repaired = app.update_status->snapshot();
        EXPECT_TRUE(play_enabled(app, repaired));
        expire_launch_failure(app, repaired, now);
        EXPECT_EQ(progress_caption(app, repaired), c.error) << "shown long enough to be read";
        expire_launch_failure(app, repaired, now + kLaunchFailureShown);
        EXPECT_EQ(progress_caption(app, repaired), "Ready to play!");
        EXPECT_EQ(repair_runs, 1) << "no repair loop without another press";
    }

    // The next press starts the client once it can.
    launch_result = Unit{};
    press_play_signed_in();
    handle_event(app, GameTicket{"tkt"});
    EXPECT_TRUE(std::holds_alternative<ClientRunning>(app.request));
    // The loop's last reset left the count at 0 and its failed launch did not raise it, so this 1
    // belongs to the last press.
    EXPECT_EQ(minimised, 1);
}

TEST_F(App, AFailedLaunchStopsPlayInTheFrameItIsReported) {
    // The repair run starts in the frame that drains the ticket: that frame's PLAY is dark.
    press_play_signed_in();
    launch_result = fail("Game client not found");
    app.event_tx.send(GameTicket{"tkt"});
    FrameStart start = begin_frame(app, Clock::now());
    // The snapshot must be taken after the events are drained; an earlier one would still say
    // ready.
    EXPECT_FALSE(start.snapshot.ready);
    press_play(app, start.snapshot);
    // This one request is from the press at the top; the second press added none.
    EXPECT_EQ(tickets_requested.size(), 1u);
}

TEST_F(App, EnterOnAMissingTextKeepsTheKeyboardThere) {
    // With both texts missing, the email field comes first.
    struct Case {
        const char* email;
        const char* password;
        std::optional<TextField> focus;
    } cases[] = {
        {"a@b", "", TextField::Password}, {"", "pw", TextField::Email}, {"", "", TextField::Email}};
    for (const Case& c : cases) {
        app.email = c.email;
        app.password = c.password;
        // Cleared so that the focus left by the previous case cannot satisfy this one.
        app.focus_request.reset();
        submit_email_sign_in(app);
        EXPECT_EQ(app.focus_request, c.focus) << c.email << "|" << c.password;
    }
}

TEST(LeftoverLauncher, RemovalCases) {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's directory.
    const fs::path root = fs::temp_directory_path() / ("vxr-leftover-" + std::to_string(getpid()));
    // An empty directory has to stay and cause a warning, so a removal that also deletes empty
    // directories would fail here. The dangling link stays too, but silently.
    struct Case {
        const char* name;
        void (*prepare)(const fs::path&);
        bool still_there;
        bool warns;
    } cases[] = {
        {"absent", [](const fs::path&) {}, false, false},
        {"file", [](const fs::path& p) { std::ofstream(p) << "old"; }, false, false},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, true, true},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("missing-target", p); }, true,
         false},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        fs::create_directories(root);
        const fs::path leftover = root / "vxr-launcher.old";
        c.prepare(leftover);
        StderrCapture capture;
        remove_leftover_launcher(root);
        const std::string log = finish(capture);
        // symlink_status looks at the link itself; following the dangling link would report
        // not_found although the link is still there.
        EXPECT_EQ(fs::symlink_status(leftover).type() != fs::file_type::not_found, c.still_there)
            << c.name;
        if (c.warns)
            EXPECT_TRUE(log.starts_with("Warning: Failed to remove old launcher: "))
                << c.name << ": " << log;
        else
            EXPECT_EQ(log, "") << c.name;
    }
    fs::remove_all(root);
}

TEST(UpdateStatusRecord, Defaults) {
    auto status = update::make_update_status();
    StatusSnapshot s = status->snapshot();
    EXPECT_EQ(s.status, "Checking for updates...");
    // An assertion that stops the test, because the lines below index into the list.
    ASSERT_EQ(s.news.size(), 9u);
    EXPECT_EQ(s.news[0], "Welcome to Vexara!");
    EXPECT_EQ(s.news[1], "");
    EXPECT_EQ(s.news[3], "\u2022 Time of day lighting system");
    EXPECT_EQ(s.news[8], "\u2022 Performance optimizations");
    EXPECT_FALSE(s.ready);
    EXPECT_FALSE(s.restart_required);
    EXPECT_EQ(s.progress, 0.0f);
}

TEST(WorkerChannel, SendAfterReceiverIsGoneFails) {
    account::Channel channel = account::make_channel();
    Sender tx = channel.tx.clone();
    // Sending succeeds while the receiver exists, even though nobody reads the event.
    EXPECT_TRUE(tx.send(GameTicket{"a"}));
    { Receiver gone = std::move(channel.rx); }
    // The receiver was moved into a block and destroyed at its end, so the cloned sender must now
    // report failure.
    EXPECT_FALSE(tx.send(GameTicket{"b"}));
}

} // namespace
} // namespace vxr::app
