// The update's panel without a window: what its clicks and keys ask for, what they change,
// the settings file it keeps, and the figures it shows.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "app/actions.hpp"
#include "app/controls.hpp"
#include "app/keyboard.hpp"
#include "app/launcher_app.hpp"
#include "app/settings.hpp"
#include "app/settings_saver.hpp"
#include "support/read_file.hpp"

namespace vxr::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the real window when apply_action is called: its commands do nothing and
// outer_position answers nullopt, so no test depends on a screen or on where a window lies.
struct NoWindow final : WindowCommands {
    void close() override {}
    void minimize() override {}
    std::optional<Vec2> outer_position() override { return std::nullopt; }
    void set_outer_position(Vec2) override {}
};

// A snapshot left at its defaults counts as an update still running. The two constants differ in
// ready alone, so a changed default in StatusSnapshot would change what these tests check.
const StatusSnapshot kUpdating{};
const StatusSnapshot kReady{.ready = true};

// The app's side effects are swapped for recorders, so a test applies an action and then reads
// both the app's state and what the action asked of the outside.
struct Panel : ::testing::Test {
    LauncherApp app{account::make_channel()};
    NoWindow window;
    std::vector<std::string> effects;
    std::vector<Settings> saved;
    // The saves go to their own list as whole Settings values, so a test can compare the last one
    // with the app's current settings. The browser recorder drops its Sender, so no sign-in answer
    // ever comes back.
    Panel() {
        app.update_status = update::make_update_status();
        app.effects.start_repair_run = [this] { effects.push_back("repair"); };
        app.effects.open_log_folder = [this] { effects.push_back("logs"); };
        app.effects.save_settings = [this](const Settings& s) { saved.push_back(s); };
        app.effects.start_browser_sign_in = [this](Sender) { effects.push_back("browser"); };
    }
    // The status defaults to a running update. Tests of pause and repair pass it explicitly,
    // because there the outcome depends on it.
    void apply(Action action, const StatusSnapshot& status = kUpdating) {
        apply_action(app, action, status, window);
    }
};

TEST_F(Panel, TheGearOpensItAndWhileOpenOnlyItsControlsTakeClicks) {
    // A click only yields the actions it asks for. The panel opens when the test applies the
    // action itself.
    EXPECT_EQ(click_actions(app, layout::kSettingsGear.center()), Actions{Action::OpenUpdatePanel});
    apply(Action::OpenUpdatePanel);
    ASSERT_TRUE(app.update_panel_open);
    const std::pair<Rect, Action> controls[] = {
        {layout::update_panel::kCloseZone, Action::CloseUpdatePanel},
        {layout::update_panel::kPauseButton, Action::ToggleUpdatePause},
        {layout::update_panel::kSlowerButton, Action::SlowerDownloads},
        {layout::update_panel::kFasterButton, Action::FasterDownloads},
        {layout::update_panel::kRepairButton, Action::VerifyAndRepair},
        {layout::update_panel::kLogsButton, Action::OpenLogFolder},
    };
    // Comparing with a whole Actions list also proves that one click asks for nothing besides the
    // expected action.
    for (const auto& [zone, asked] : controls)
        EXPECT_EQ(click_actions(app, zone.center()), Actions{asked});
    // Under the panel: PLAY, the window's close button, the gear itself.
    for (Vec2 under : {layout::kPlayButton.center(), layout::kClose.center(),
                       layout::kSettingsGear.center(), layout::kServerTesting.center()})
        EXPECT_TRUE(click_actions(app, under).empty()) << under.x << "," << under.y;
    // A press on a panel control must not start dragging the window, while the point (640, 20)
    // still can with the panel open.
    EXPECT_TRUE(in_drag_excluded_zone(app, layout::update_panel::kPauseButton.center()));
    EXPECT_FALSE(in_drag_excluded_zone(app, {640, 20}));
}

TEST_F(Panel, PauseHoldsOnlyARunningUpdateAndARepairNeverStartsPaused) {
    apply(Action::ToggleUpdatePause, kReady);
    EXPECT_FALSE(app.transfer_gate->paused()) << "nothing to pause";
    apply(Action::ToggleUpdatePause, kUpdating);
    EXPECT_TRUE(app.transfer_gate->paused());
    EXPECT_TRUE(update_paused(app, kUpdating));
    EXPECT_EQ(progress_caption(app, kUpdating), "Paused");
    // The gate is still paused here, yet a ready snapshot shows its own status: "Paused" needs
    // both a paused gate and a running update.
    EXPECT_EQ(progress_caption(app, {.status = "Ready to play!", .ready = true}), "Ready to play!");

    apply(Action::VerifyAndRepair, kUpdating);
    EXPECT_TRUE(effects.empty()) << "one run at a time";
    // The pause from above still holds at this point, because the refused repair left it alone.
    // The accepted repair is therefore what has to release the gate.
    apply(Action::VerifyAndRepair, kReady);
    EXPECT_EQ(effects, std::vector<std::string>{"repair"});
    EXPECT_FALSE(app.transfer_gate->paused()) << "a run the player asked for starts unpaused";

    // Two toggles, starting unpaused: the first holds the running update and the second lets it go
    // on.
    apply(Action::ToggleUpdatePause, kUpdating);
    apply(Action::ToggleUpdatePause, kUpdating);
    EXPECT_FALSE(app.transfer_gate->paused());
    apply(Action::OpenLogFolder);
    EXPECT_EQ(effects.back(), "logs");
}

TEST_F(Panel, TheLimitStepsTakeEffectAndAreKept) {
    // Rows run in order and each starts from the limit the row before it left, beginning with no
    // limit. The repeated 0.5 shows that the slowest step is a floor: asking for slower stays
    // there.
    const std::pair<Action, std::optional<double>> steps[] = {
        {Action::FasterDownloads, std::nullopt}, // already no limit
        {Action::SlowerDownloads, 50},
        {Action::SlowerDownloads, 20},
        {Action::SlowerDownloads, 10},
        {Action::SlowerDownloads, 5},
        {Action::SlowerDownloads, 2},
        {Action::SlowerDownloads, 1},
        {Action::SlowerDownloads, 0.5},
        {Action::SlowerDownloads, 0.5},
        {Action::FasterDownloads, 1},
        {Action::FasterDownloads, 2},
    };
    for (const auto& [action, limit] : steps) {
        apply(action);
        EXPECT_EQ(app.settings.download_limit_mb_per_s, limit);
        EXPECT_EQ(app.transfer_gate->limit(), limit_bytes_per_second(limit));
        // Holds from the first row on, where the limit was already off: a step that changes
        // nothing is saved too.
        ASSERT_FALSE(saved.empty());
        EXPECT_EQ(saved.back(), app.settings);
    }
    // The table ends at 2 MB/s, and a megabyte here is 1024 * 1024 bytes, so the gate holds
    // 2,097,152 bytes per second.
    EXPECT_EQ(app.transfer_gate->limit(), 2u << 20);
    EXPECT_EQ(limit_text(std::nullopt), "Off");
    EXPECT_EQ(limit_text(0.5), "0.5 MB/s");
    EXPECT_EQ(limit_text(20), "20 MB/s");
    // A limit written by hand between two steps moves to the neighbouring ones.
    EXPECT_EQ(slower_limit(3), 2);
    EXPECT_EQ(faster_limit(3), 5);
    // 50 is the fastest step, so one step further removes the limit, which is held as nullopt
    // rather than as a large number.
    EXPECT_EQ(faster_limit(50), std::nullopt);
}

TEST_F(Panel, FiguresCountWhatThisUpdateFetched) {
    ASSERT_TRUE(app.transfer_gate->admit(300)); // bytes of an earlier run
    // download_gate_start marks the gate's count when this update began, so the 300 bytes already
    // admitted are left out of its figures.
    StatusSnapshot running{.download_bytes = 1000, .download_gate_start = 300};
    app.transfer_gate->charge(250);
    // The sample times are made by hand, so the measured speed does not depend on how fast the
    // test runs.
    auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    sample_transfer_speed(app, t0);
    app.transfer_gate->charge(100);
    sample_transfer_speed(app, t0 + 1s);
    // The gate has counted 300 + 250 + 100 = 650 bytes, and 650 - 300 leaves 350 done. Only the
    // last 100 fall between the two samples, one second apart, so the speed is 100 bytes per
    // second. The remaining 1000 - 350 = 650 bytes then take 6.5 seconds.
    UpdateFigures f = update_figures(app, running);
    EXPECT_EQ(f.done, 350u);
    EXPECT_EQ(f.total, 1000u);
    EXPECT_DOUBLE_EQ(f.bytes_per_second, 100);
    ASSERT_TRUE(f.seconds_left);
    EXPECT_DOUBLE_EQ(*f.seconds_left, 6.5);

    // No new sample follows the pause, so the zero speed must come from the gate's state and not
    // from the samples. Without a speed there is no time left to show.
    app.transfer_gate->pause();
    f = update_figures(app, running);
    EXPECT_EQ(f.bytes_per_second, 0) << "paused, nothing moves";
    EXPECT_FALSE(f.seconds_left);
    running.ready = true;
    EXPECT_EQ(update_figures(app, running).total, 0u) << "no update running";
}

TEST_F(Panel, TabReachesEveryControlAndEnterOrSpaceWorksIt) {
    apply(Action::OpenUpdatePanel);
    // Six controls and then the first again: the seventh Tab has to wrap round. Tab itself asks
    // for no action, it only moves keyboard_focus.
    const Control order[] = {Control::PauseButton,  Control::SlowerButton, Control::FasterButton,
                             Control::RepairButton, Control::LogsButton,   Control::PanelClose,
                             Control::PauseButton};
    for (Control expected : order) {
        EXPECT_FALSE(handle_overlay_keys(app, {.tab = true}));
        EXPECT_EQ(app.keyboard_focus, expected);
    }
    EXPECT_FALSE(handle_overlay_keys(app, {.tab = true, .shift = true}));
    EXPECT_EQ(app.keyboard_focus, Control::PanelClose) << "Shift+Tab goes back round the start";
    app.keyboard_focus = Control::SlowerButton;
    EXPECT_EQ(handle_overlay_keys(app, {.enter = true}), Action::SlowerDownloads);
    EXPECT_EQ(handle_overlay_keys(app, {.space = true}), Action::SlowerDownloads);
    // Escape works whichever control has the focus, here the slower button. It only asks for the
    // close, so the panel stays open until the action is applied.
    EXPECT_EQ(handle_overlay_keys(app, {.escape = true}), Action::CloseUpdatePanel);
    apply(Action::CloseUpdatePanel);
    // Closing clears the focus, so no key can work a control that is no longer shown.
    EXPECT_FALSE(app.keyboard_focus);
    EXPECT_FALSE(handle_overlay_keys(app, {.escape = true})) << "the screen has no Escape";
}

TEST_F(Panel, TheDialogsTabReachesItsButtonsAndEscapeClosesIt) {
    apply(Action::OpenSignInDialog);
    EXPECT_EQ(app.keyboard_focus, Control::EmailField);
    // Cleared here and after each Tab, so every check sees only the request its own key press
    // made. Otherwise the password field's request would still be there when the sign-in button is
    // reached.
    app.focus_request.reset();
    // The dialog opens on the email field, so the round starts at the password and comes back to
    // the email last. Buttons make no focus request, since only a text field takes typing.
    const std::pair<Control, std::optional<TextField>> order[] = {
        {Control::PasswordField, TextField::Password}, {Control::SignInButton, std::nullopt},
        {Control::BrowserButton, std::nullopt},        {Control::DialogClose, std::nullopt},
        {Control::EmailField, TextField::Email},
    };
    for (const auto& [control, field] : order) {
        EXPECT_FALSE(handle_overlay_keys(app, {.tab = true}));
        EXPECT_EQ(app.keyboard_focus, control);
        EXPECT_EQ(app.focus_request, field) << "a field reached by Tab takes the keyboard";
        app.focus_request.reset();
    }
    // In a field Enter and Space are the field's own: no button is worked.
    EXPECT_FALSE(handle_overlay_keys(app, {.enter = true}));
    // The loop above ended on the email field, so that is the field these two keys belong to.
    EXPECT_FALSE(handle_overlay_keys(app, {.space = true}));
    app.keyboard_focus = Control::BrowserButton;
    EXPECT_EQ(handle_overlay_keys(app, {.enter = true}), Action::StartBrowserSignIn);
    app.email = "half@typed";
    const auto escaped = handle_overlay_keys(app, {.escape = true});
    // An assertion that stops the test, because the next line dereferences the optional.
    ASSERT_EQ(escaped, Action::CloseSignInDialog);
    apply(*escaped);
    EXPECT_FALSE(app.login_open);
    EXPECT_EQ(app.email, "half@typed") << "the edit is kept";
}

// The process id in the folder's name keeps test processes running side by side apart. The folders
// are not created here, and the destructor removes them, so each test starts with none.
struct SettingsFile : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("vxr-settings-" + std::to_string(::getpid()));
    fs::path file = dir / "config" / "vexara" / "settings.json";
    ~SettingsFile() override { fs::remove_all(dir); }
};

TEST_F(SettingsFile, IsWrittenPrivatelyAndReadBack) {
    // Neither the file nor its folders exist yet, so the save has to create the whole path.
    ASSERT_TRUE(save_settings(file, Settings{2}));
    EXPECT_EQ(load_settings(file), Settings{2});
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: the owner may read and write,
    // nobody else may do anything. The folder below also needs the owner's execute bit to be
    // entered.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(save_settings(file, Settings{}));
    EXPECT_EQ(load_settings(file), Settings{});

    // A link planted at the file is replaced, never written through.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "the player's own file";
    fs::remove(file);
    // The link takes the settings file's own path, so a save that simply opened that path for
    // writing would follow it and overwrite the victim.
    fs::create_symlink(victim, file);
    ASSERT_TRUE(save_settings(file, Settings{5}));
    EXPECT_EQ(test::read_file(victim), "the player's own file");
    EXPECT_FALSE(fs::is_symlink(file));
}

TEST_F(SettingsFile, AnythingButGoodSettingsMeansTheDefaults) {
    // A member with an unknown name is ignored and the limit beside it still counts. Broken text,
    // a wrong type, zero, a negative number or a top level that is no object gives the defaults,
    // meaning no limit.
    const std::pair<const char*, Settings> cases[] = {
        {R"({"download_limit_mb_per_s": 2})", Settings{2}},
        {R"({"download_limit_mb_per_s": 0.5, "later_setting": true})", Settings{0.5}},
        {R"({"download_limit_mb_per_s": null})", Settings{}},
        {R"({})", Settings{}},
        {R"({"download_limit_mb_per_s": )", Settings{}},
        {R"({"download_limit_mb_per_s": "fast"})", Settings{}},
        {R"({"download_limit_mb_per_s": -1})", Settings{}},
        {R"({"download_limit_mb_per_s": 0})", Settings{}},
        {R"([2])", Settings{}},
        {"", Settings{}},
    };
    fs::create_directories(file.parent_path());
    for (const auto& [text, expected] : cases) {
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // load_settings reads it.
        std::ofstream(file, std::ios::trunc) << text;
        EXPECT_EQ(load_settings(file), expected) << text;
    }
    fs::remove(file);
    EXPECT_EQ(load_settings(file), Settings{}) << "missing";
    // Works only because the file was removed just above: the settings path itself now becomes a
    // folder.
    fs::create_directories(file);
    EXPECT_EQ(load_settings(file), Settings{}) << "a folder";
}

// A limit written by hand below the slowest step is that step: the transfers are held to it
// and the panel reads it; any other odd limit reads as a short figure.
TEST_F(SettingsFile, ALimitBelowTheSlowestStepIsTheSlowestStep) {
    struct Case {
        const char* text;
        double limit;
        const char* shown;
    };
    // Zero gives no limit, but any positive number below 0.5 is raised to 0.5. Unraised, 5e-324
    // would come to 0 bytes per second once cut to a whole number.
    const Case cases[] = {
        {R"({"download_limit_mb_per_s": 5e-324})", 0.5, "0.5 MB/s"},
        {R"({"download_limit_mb_per_s": 0.0001})", 0.5, "0.5 MB/s"},
        {R"({"download_limit_mb_per_s": 0.49})", 0.5, "0.5 MB/s"},
        {R"({"download_limit_mb_per_s": 0.75})", 0.75, "0.8 MB/s"},
        {R"({"download_limit_mb_per_s": 3.14159265})", 3.14159265, "3.1 MB/s"},
        {R"({"download_limit_mb_per_s": 123456.78})", 123456.78, "123456.8 MB/s"},
    };
    fs::create_directories(file.parent_path());
    for (const auto& c : cases) {
        std::ofstream(file, std::ios::trunc) << c.text;
        const Settings loaded = load_settings(file);
        // The raise happens on loading, so the settings, the gate's figure and the text agree.
        // Only the text is rounded: 0.75 is held as 786,432 bytes per second but reads "0.8 MB/s".
        EXPECT_EQ(loaded.download_limit_mb_per_s, c.limit) << c.text;
        EXPECT_EQ(limit_bytes_per_second(loaded.download_limit_mb_per_s),
                  static_cast<std::uint64_t>(c.limit * 1024 * 1024))
            << c.text;
        EXPECT_EQ(limit_text(loaded.download_limit_mb_per_s), c.shown) << c.text;
    }
}

// A slow disk holds no frame: each save returns while an earlier one is still being
// written. What reaches the disk last is the newest change, and the exit waits for it.
TEST_F(SettingsFile, AreSavedOffTheCallersThreadNewestLast) {
    // The mutex guards disk_open and written. All these locals are declared before the saver, so
    // they outlive it, as its callback uses them by reference.
    std::mutex mutex;
    std::condition_variable opened;
    bool disk_open = false;
    std::vector<Settings> written;
    // Plays a disk that is stuck until disk_open is set. Waiting releases the mutex, which lets
    // the test set the flag, and the predicate covers a notify that comes before the wait.
    SettingsSaver saver([&](const Settings& settings) {
        std::unique_lock lock(mutex);
        opened.wait(lock, [&] { return disk_open; });
        EXPECT_TRUE(save_settings(file, settings));
        written.push_back(settings);
    });
    // The saves run on a thread of their own so that one that blocks shows up as a timeout.
    auto saving = std::async(std::launch::async, [&] {
        for (double limit : {1.0, 2.0, 5.0, 10.0})
            saver.save(Settings{limit});
    });
    // The result is kept and asserted only after the disk is opened. Failing here at once would
    // leave the test while the writer still waited, and the future's destructor would wait for a
    // blocked save without end.
    const bool returned = saving.wait_for(5s) == std::future_status::ready;
    {
        std::lock_guard lock(mutex);
        disk_open = true;
    }
    opened.notify_all();
    ASSERT_TRUE(returned) << "a save waited for the disk";
    // Must come before the file is read: only after it returns is the newest change sure to be
    // written.
    saver.finish();
    EXPECT_EQ(load_settings(file), Settings{10});
    std::lock_guard lock(mutex);
    ASSERT_FALSE(written.empty());
    EXPECT_EQ(written.back(), Settings{10});
    // For example, the writer may take 1 and wait at the disk while 2, 5 and 10 arrive. Then 10
    // replaces the others and written holds 1 and 10. If the writer starts late, it may hold 10
    // alone.
    EXPECT_LE(written.size(), 2u) << "changes made while a save ran are written once, newest only";
}

TEST(SettingsPath, FollowsTheXdgRules) {
    // The first argument wins only if it is an absolute path. Empty, relative or null, it gives
    // way to .config under the second, which must be absolute as well, or there is no path at all.
    EXPECT_EQ(settings_path("/x", "/home/p"), fs::path("/x/vexara/settings.json"));
    EXPECT_EQ(settings_path("", "/home/p"), fs::path("/home/p/.config/vexara/settings.json"));
    EXPECT_EQ(settings_path("rel", "/home/p"), fs::path("/home/p/.config/vexara/settings.json"));
    EXPECT_EQ(settings_path(nullptr, nullptr), std::nullopt);
    EXPECT_EQ(settings_path(nullptr, "rel"), std::nullopt);
}

} // namespace
} // namespace vxr::app
