// The tray: its status precedence, menu, handlers, the update-check notice, the platform tray
// without a display, with a tray host that comes late, goes and comes back, and with a watcher
// whose host is gone; and notifications through a stand-in notification service on a private bus,
// also one that hangs.

#include "desktop/tray.hpp"
#include "desktop/update_manager.hpp"
#include "platform/linux/session_bus.hpp"
#include "platform/linux/status_notifier_host.hpp"
#include "platform/notifications.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"
#include "runtime/clock.hpp"

#include "desktop/tray_icon_png.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <semaphore>
#include <thread>

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace platform = tarvix_uploader_lib::platform;
namespace state = tarvix_uploader_lib::state;
namespace model = tarvix_uploader_lib::model;
namespace runtime = tarvix_uploader_lib::runtime;
using tarvix_uploader_lib::Failure;
using tarvix_uploader_lib::Result;
using test_support::PrivateBus;
using test_support::PrivateDisplay;
using test_support::StandInNotificationService;
using test_support::StandInTrayHost;

state::WatcherStatus watcher(std::string status, std::optional<std::uint64_t> quota_reset = std::nullopt,
                             std::optional<std::string> error = std::nullopt) {
    state::WatcherStatus s;
    s.status = std::move(status);
    s.daily_quota_reset_at_ms = quota_reset;
    s.error = std::move(error);
    return s;
}

// What the watcher status carries while the ledger cannot store outcomes (a full disk).
constexpr std::string_view kUnsaved = "Replay outcomes cannot be saved: database or disk is full";

TEST(TrayStatus, PrecedenceTable) {
    struct Case {
        std::string status;
        std::optional<std::uint64_t> quota_reset;
        std::uint64_t today;
        std::string expected;
        std::optional<std::string> error = std::nullopt;
    };
    const Case cases[] = {
        {"blocked", 1'700'000'000'000, 5, "Uploader blocked"},
        {"blocked", std::nullopt, 0, "Uploader blocked"},
        {"error", 1'700'000'000'000, 9, "Watcher error"},
        {"error", std::nullopt, 0, "Watcher error"},
        {"Watching", std::nullopt, 0, "Watcher error"},  // exact, case-sensitive
        {"watching", 1'700'000'000'000, 3, "Daily upload quota reached (resumes after UTC midnight)"},
        {"watching", std::nullopt, 3, "Watching \u2022 3 uploaded today"},
        {"watching", std::nullopt, 0, "Watching for replays"},
        // A fault beside the running watcher is told, whatever the quota and today's count; the
        // blocked and error rows keep their fixed texts.
        {"watching", std::nullopt, 0, std::string(kUnsaved), std::string(kUnsaved)},
        {"watching", 1'700'000'000'000, 3, std::string(kUnsaved), std::string(kUnsaved)},
        {"watching", std::nullopt, 3, "Watching \u2022 3 uploaded today", ""},
        {"blocked", std::nullopt, 0, "Uploader blocked", "Install blocked"},
        {"error", std::nullopt, 0, "Watcher error", "Not a folder: /r/x.StormReplay"},
        // Before the watcher has said anything, nothing is known of the folder: neither watching
        // nor a fault. A blocked installation is told all the same.
        {"error", std::nullopt, 3, "Starting\u2026", "Watcher not started"},
        {"blocked", std::nullopt, 0, "Uploader blocked", "Watcher not started"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(desktop::tray_status_text(watcher(c.status, c.quota_reset, c.error), c.today), c.expected)
            << c.status << " today=" << c.today << " error=" << c.error.value_or("none");
    }
    EXPECT_EQ(desktop::tray_tooltip("Watcher error"), "Tarvix Replay Uploader \u2014 Watcher error");
}

/// Records what the tray asks of the shell.
struct FakeActions final : desktop::TrayActions {
    void show_main_window() override { calls.push_back("show"); }
    void emit(std::string_view event, const json::Value& payload) override {
        calls.push_back("emit " + std::string(event) + " " + json::write(payload));
    }
    void start_update_check() override { calls.push_back("check"); }
    void exit_app(int code) override { calls.push_back("exit " + std::to_string(code)); }
    std::vector<std::string> calls;
};

TEST(TrayMenu, ItemsAndWhatEachDoes) {
    const auto menu = desktop::tray_menu();
    std::vector<std::pair<std::string, std::string>> items;
    for (const auto& m : menu) items.emplace_back(m.id, m.label);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"open", "Open Dashboard"}, {"lobby", "Live Lobby Scout"}, {"manual_upload", "Manual Upload"}, {"", ""},
        {"check_updates", "Check for Updates"}, {"settings", "Settings"}, {"exit", "Exit"}};
    EXPECT_EQ(items, expected);

    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {"open", {"show"}},
        {"lobby", {"show", "emit navigate \"lobby\""}},
        {"settings", {"show", "emit navigate \"settings\""}},
        {"manual_upload", {"show", "emit open-manual-upload null"}},
        {"check_updates", {"check"}},
        {"exit", {"exit 0"}},
        {"Open", {}},
        {"", {}},
    };
    for (const auto& [id, calls] : cases) {
        FakeActions actions;
        desktop::on_tray_menu_event(actions, id);
        EXPECT_EQ(actions.calls, calls) << id;
    }
}

TEST(TrayMenu, OnlyALeftButtonReleaseOpensTheWindow) {
    using E = platform::TrayIconEvent;
    const std::pair<E, bool> cases[] = {
        {{E::Kind::Click, E::Button::Left, true}, true},    {{E::Kind::Click, E::Button::Left, false}, false},
        {{E::Kind::Click, E::Button::Right, true}, false},  {{E::Kind::Click, E::Button::Middle, true}, false},
        {{E::Kind::DoubleClick, E::Button::Left, true}, false}, {{E::Kind::Enter, E::Button::Left, true}, false},
        {{E::Kind::Move, E::Button::Left, true}, false},    {{E::Kind::Leave, E::Button::Left, true}, false},
    };
    for (const auto& [event, shows] : cases) {
        FakeActions actions;
        desktop::on_tray_icon_event(actions, event);
        EXPECT_EQ(actions.calls.size(), shows ? 1u : 0u);
    }
}

/// A window that records the order of the calls made on it; every call fails.
struct RecordingWindow final : platform::Window {
    std::optional<bool> is_visible() const override { return std::nullopt; }
    std::optional<bool> is_minimized() const override { return std::nullopt; }
    std::optional<bool> is_maximized() const override { return std::nullopt; }
    std::optional<platform::PhysicalPosition> outer_position() const override { return std::nullopt; }
    std::optional<platform::PhysicalSize> inner_size() const override { return std::nullopt; }
    std::optional<std::vector<platform::Monitor>> available_monitors() const override { return std::nullopt; }
    bool set_inner_size(platform::PhysicalSize) override { return false; }
    bool set_outer_position(platform::PhysicalPosition) override { return false; }
    bool maximize() override { return false; }
    bool show() override { return record("show"); }
    bool hide() override { return record("hide"); }
    bool unminimize() override { return record("unminimize"); }
    bool set_focus() override { return record("focus"); }
    void emit(std::string_view, const json::Value&) override {}
    bool record(std::string what) {
        calls.push_back(std::move(what));
        return false;
    }
    std::vector<std::string> calls;
};

TEST(TrayMenu, ShowingTheWindowTriesEveryStepEvenWhenOneFails) {
    RecordingWindow window;
    desktop::show_main_window(&window);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"unminimize", "show", "focus"}));
    RecordingWindow unfocused;
    desktop::show_main_window_unfocused(&unfocused);
    EXPECT_EQ(unfocused.calls, (std::vector<std::string>{"show"}));
    desktop::show_main_window(nullptr);  // no window: nothing
}

/// A tray that records its tooltips.
struct FakeTray final : platform::Tray {
    void set_tooltip(const std::string& text) override { tooltips->push_back(text); }
    [[nodiscard]] bool shown() const override { return true; }
    std::shared_ptr<std::vector<std::string>> tooltips = std::make_shared<std::vector<std::string>>();
};

TEST(TrayIcon, BuildsWithTheMenuIconAndFirstTooltipThenRefreshes) {
    platform::TrayLayout seen;
    platform::TrayMenuHandler on_select;
    platform::TrayIconHandler on_icon;
    platform::TrayHostHandler on_host;
    auto tooltips = std::make_shared<std::vector<std::string>>();
    auto actions = std::make_shared<FakeActions>();
    auto built = desktop::TrayIcon::build(actions, [&](const platform::TrayLayout& layout, platform::TrayMenuHandler select,
                                                       platform::TrayIconHandler icon, platform::TrayHostHandler host,
                                                       std::string&) {
        seen = layout;
        on_select = std::move(select);
        on_icon = std::move(icon);
        on_host = std::move(host);
        auto tray = std::make_unique<FakeTray>();
        tray->tooltips = tooltips;
        return tray;
    });
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(seen.tooltip, "Tarvix Replay Uploader \u2014 Starting\u2026");
    EXPECT_EQ(seen.menu.size(), 7u);
    // A 32 × 32 RGBA PNG: signature, IHDR width and height, bit depth 8, colour type 6.
    ASSERT_GE(seen.icon_png.size(), 26u);
    EXPECT_EQ(seen.icon_png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(seen.icon_png.substr(16, 10), std::string_view("\0\0\0\x20\0\0\0\x20\x08\x06", 10));

    on_select("lobby");
    on_icon({platform::TrayIconEvent::Kind::Click, platform::TrayIconEvent::Button::Left, true});
    // The desktop's tray came or went: the page asks again whether closing the window quits.
    ASSERT_TRUE(on_host);
    on_host();
    EXPECT_EQ(actions->calls, (std::vector<std::string>{"show", "emit navigate \"lobby\"", "show",
                                                        "emit tarvix://tray-changed null"}));

    const auto reading = [](state::WatcherStatus status, std::optional<std::uint64_t> today) {
        return [status = std::move(status), today] { return desktop::TrayReading{status, today}; };
    };
    built.value()->refresh(reading(watcher("watching"), 2));
    built.value()->refresh(reading(watcher("watching"), std::nullopt));  // the count could not be read
    built.value()->refresh(reading(watcher("watching", std::nullopt, std::string(kUnsaved)), 2));
    EXPECT_EQ(*tooltips, (std::vector<std::string>{"Tarvix Replay Uploader \u2014 Watching \u2022 2 uploaded today",
                                                   "Tarvix Replay Uploader \u2014 Watching for replays",
                                                   "Tarvix Replay Uploader \u2014 " + std::string(kUnsaved)}));

    auto failed = desktop::TrayIcon::build(actions, [](const platform::TrayLayout&, platform::TrayMenuHandler,
                                                       platform::TrayIconHandler, platform::TrayHostHandler,
                                                       std::string& error) {
        error = "no system tray is available";
        return std::unique_ptr<platform::Tray>();
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no system tray is available");
}

// At start the keyring's first answer comes on the keyring watch's thread, which refreshes the
// tray, while the main thread starts the watcher and refreshes it too. The keyring's refresh read
// the state before the watcher started; whether it sets its text before or after the main
// thread's, the tray keeps the keyring's wait beside the running watcher.
TEST(TrayIcon, ARefreshThatReadAnOlderStateNeverReplacesANewerText) {
    constexpr std::string_view kLocked = "Keyring locked: replays wait until it is unlocked";
    for (const bool older_sets_last : {true, false}) {
        SCOPED_TRACE(older_sets_last ? "the older reading sets its text last" : "the older reading sets first");
        auto tooltips = std::make_shared<std::vector<std::string>>();
        auto built = desktop::TrayIcon::build(std::make_shared<FakeActions>(),
                                              [&](const platform::TrayLayout&, platform::TrayMenuHandler,
                                                  platform::TrayIconHandler, platform::TrayHostHandler, std::string&) {
                                                  auto tray = std::make_unique<FakeTray>();
                                                  tray->tooltips = tooltips;
                                                  return tray;
                                              });
        ASSERT_TRUE(built.ok());
        desktop::TrayIcon& icon = *built.value();

        std::binary_semaphore read{0};
        std::binary_semaphore newer_set{0};
        std::thread keyring_watch([&] {
            icon.refresh([&] {
                desktop::TrayReading before_watcher{watcher("error", std::nullopt, "Watcher not started"), 0};
                read.release();
                // Racing: the older reading is held back until the newer one has set its text.
                if (older_sets_last) newer_set.acquire();
                return before_watcher;
            });
        });
        read.acquire();  // the older refresh has begun: it is numbered before the newer one
        if (!older_sets_last) keyring_watch.join();  // in turn: the older text is set before
        icon.refresh([&] { return desktop::TrayReading{watcher("watching", std::nullopt, std::string(kLocked)), 0}; });
        newer_set.release();
        if (keyring_watch.joinable()) keyring_watch.join();

        // The older reading's text is set only when it comes first, and never stays.
        const std::string older = "Tarvix Replay Uploader \u2014 Starting\u2026";
        const std::string newer = "Tarvix Replay Uploader \u2014 " + std::string(kLocked);
        const auto expected = older_sets_last ? std::vector<std::string>{newer} : std::vector<std::string>{older, newer};
        EXPECT_EQ(*tooltips, expected);
    }
}

TEST(TrayIcon, WithoutADisplayThereIsNoTray) {
    test_support::ScopedEnv display("DISPLAY", std::nullopt);
    test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    std::string error;
    auto tray = platform::Tray::create({"tarvix-uploader", "", "t", {}}, nullptr, nullptr, nullptr, error);
    EXPECT_EQ(tray, nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(TrayUpdateCheck, NoticeForEachOutcome) {
    using S = model::UpdateStatus;
    const std::pair<Result<S>, std::optional<std::string>> cases[] = {
        {Failure{"offline"}, "Could not check for updates: offline"},
        {S{S::Ready{"0.7.0", std::nullopt}},
         "Update v0.7.0 is downloaded and will install automatically when the uploader is idle."},
        {S{S::Ready{"0.7.0", model::UpdateWaitReason{model::UpdateWaitReason::QuietPeriod{120}}}},
         "Update v0.7.0 is downloaded and will install automatically when the uploader is idle."},
        // A dry run never installs, and says so.
        {S{S::Ready{"0.7.0", model::UpdateWaitReason{model::UpdateWaitReason::DryRun{}}}},
         "Update v0.7.0 is downloaded. It is not installed in a dry run."},
        {S{S::UpToDate{"0.6.1"}}, "You are running the latest version (v0.6.1)."},
        {S{S::Checking{}}, std::nullopt},
        {S{S::Downloading{"0.7.0"}}, std::nullopt},
    };
    for (const auto& [outcome, notice] : cases) EXPECT_EQ(desktop::update_check_notice(outcome), notice);
}

// ---------------------------------------------------------------------------------------------
// Notifications through a notification server of the test's own, on a private session bus.

TEST(Notifications, BodyIsEscapedSoReplayTextCannotBeMarkup) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    StandInNotificationService server(bus.address(), /*reads_markup=*/true);
    ASSERT_TRUE(server.running());

    auto notifications = platform::Notifications::create(desktop::tray_icon_png());
    ASSERT_EQ(dynamic_cast<platform::LoggedNotifications*>(notifications.get()), nullptr);
    EXPECT_TRUE(notifications->show("Tarvix Replay Uploader", "<a href=\"x\">Map</a> & <b>won</b>"));
    ASSERT_TRUE(test_support::wait_until([&] { return !server.received().empty(); }));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "Tarvix Replay Uploader");
    EXPECT_EQ(received[0].body, "&lt;a href=&quot;x&quot;&gt;Map&lt;/a&gt; &amp; &lt;b&gt;won&lt;/b&gt;");
}

// At login the notification service may start after the program: a notice before it is only
// logged, and the first one after it reaches it.
TEST(Notifications, AServiceThatStartsAfterTheProgramIsUsed) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    test_support::LogCapture log;
    auto notifications = platform::Notifications::create(desktop::tray_icon_png());

    EXPECT_TRUE(notifications->show("Replay Uploaded", "before the service"));
    EXPECT_TRUE(test_support::wait_until([&] { return !log.messages("tarvix_uploader_lib::platform").empty(); }));
    EXPECT_EQ(log.messages("tarvix_uploader_lib::platform"),
              std::vector<std::string>{"Notification not shown (no notification service runs or can be started): "
                                       "Replay Uploaded: before the service"});

    StandInNotificationService server(bus.address(), /*reads_markup=*/false);
    ASSERT_TRUE(server.running());
    EXPECT_TRUE(notifications->show("Replay Uploaded", "Cursed Hollow (a.StormReplay)"));
    ASSERT_TRUE(test_support::wait_until([&] { return !server.received().empty(); }));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "Replay Uploaded");
    EXPECT_EQ(received[0].body, "Cursed Hollow (a.StormReplay)");
}

// The body as each kind of service shows it, and an icon that is there wherever the program runs
// (a file, not an icon theme's name that only an installation brings).
TEST(Notifications, BodyEscapedOnlyForAServiceThatReadsMarkupAndTheIconIsAFile) {
    struct Case {
        bool reads_markup;
        std::string body;
    };
    const Case cases[] = {
        {false, "Tom's & Co <1> (Tom's & Co.StormReplay)"},
        {true, "Tom&apos;s &amp; Co &lt;1&gt; (Tom&apos;s &amp; Co.StormReplay)"},
    };
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    StandInNotificationService server(bus.address(), false);
    ASSERT_TRUE(server.running());
    auto notifications = platform::Notifications::create(desktop::tray_icon_png());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reads_markup ? "markup" : "plain text");
        server.set_reads_markup(c.reads_markup);
        const std::size_t before = server.received().size();
        EXPECT_TRUE(notifications->show("Replay Uploaded", "Tom's & Co <1> (Tom's & Co.StormReplay)"));
        ASSERT_TRUE(test_support::wait_until([&] { return server.received().size() > before; }));
        const auto received = server.received();
        EXPECT_EQ(received.back().body, c.body);

        const std::string icon = received.back().app_icon;
        ASSERT_TRUE(icon.starts_with("file:///")) << icon;
        gchar* path = g_filename_from_uri(icon.c_str(), nullptr, nullptr);
        ASSERT_NE(path, nullptr);
        const std::string png = test_support::read_file(path);
        g_free(path);
        EXPECT_EQ(png, std::string(desktop::tray_icon_png()));
    }
}

// A notification service that hangs (stopped with SIGSTOP, or stuck in a frozen desktop): the
// window's thread hands its notices over and goes on at once, the notices waiting for the service
// are bounded (the oldest dropped, said once) and reach it when it answers again, and the
// program's end does not wait for it.
TEST(Notifications, AServiceThatHangsHoldsUpNobodyAndNoticesDoNotPileUp) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    StandInNotificationService server(bus.address(), /*reads_markup=*/false);
    ASSERT_TRUE(server.running());
    server.set_answering(false);
    test_support::LogCapture log;
    auto notifications = platform::Notifications::create(desktop::tray_icon_png());

    // The window's thread shows thirty notices (say, a folder of replays uploaded at once).
    constexpr int kNotices = 30;
    std::atomic<int> handed_over{0};
    std::thread window([&] {
        for (int i = 0; i < kNotices; ++i) {
            EXPECT_TRUE(notifications->show("Replay Uploaded", std::to_string(i)));
            ++handed_over;
        }
    });
    // Waiting on the service would take its 2 s call limit per notice, a minute for all: the
    // limit is far below that and far above what a loaded machine needs.
    EXPECT_TRUE(test_support::wait_until([&] { return handed_over == kNotices; }, std::chrono::seconds{15}))
        << "the window's thread waited on the notification service";
    EXPECT_TRUE(test_support::wait_until([&] { return server.held_calls() > 0; }));
    server.set_answering(true);
    window.join();

    // The notice under way when the service hung, if it was still waiting for its answer, and the
    // eight newest; the ones between were dropped. Which notice was under way depends on when the
    // sender first took one: the first, or one the queue still held when it started.
    EXPECT_TRUE(test_support::wait_until([&] {
        const auto received = server.received();
        return !received.empty() && received.back().body == std::to_string(kNotices - 1);
    }));
    std::vector<std::string> bodies;
    for (const auto& notice : server.received()) bodies.push_back(notice.body);
    if (bodies.size() == 9 && std::stoi(bodies.front()) < kNotices - 8) bodies.erase(bodies.begin());
    EXPECT_EQ(bodies, (std::vector<std::string>{"22", "23", "24", "25", "26", "27", "28", "29"}));
    const auto lines = log.messages("tarvix_uploader_lib::platform");
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "The notification service does not answer; older notices are dropped until it does"),
              1);
    // None is lost silently: each one dropped (or whose call ran out of time) is in the log.
    const auto shown = server.received();
    for (int i = 0; i < kNotices; ++i) {
        const std::string body = std::to_string(i);
        const bool was_shown =
            std::any_of(shown.begin(), shown.end(), [&](const auto& notice) { return notice.body == body; });
        const bool was_logged = std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            return line.starts_with("Notification not shown (") && line.ends_with("): Replay Uploaded: " + body);
        });
        EXPECT_TRUE(was_shown || was_logged) << body;
    }

    // The program ends while the service hangs again with a notice under way.
    server.set_answering(false);
    EXPECT_TRUE(notifications->show("Replay Uploaded", "at exit"));
    EXPECT_TRUE(test_support::wait_until([&] { return server.held_calls() > 0; }));
    std::atomic<bool> ended{false};
    std::thread exiting([&] {
        notifications.reset();
        ended = true;
    });
    EXPECT_TRUE(test_support::wait_until([&] { return ended.load(); }, std::chrono::seconds{15}));
    server.set_answering(true);
    exiting.join();
}

// ---------------------------------------------------------------------------------------------
// The platform tray on a display and bus of the test's own, with a stand-in tray host that comes
// after the icon is made, goes away (the panel crashed) and comes back.

/// Runs this thread's main loop (where the indicator hears the bus) until `done` holds.
template <class Done>
bool pump_until(Done done) {
    return test_support::wait_until([&] {
        while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
        }
        return done();
    });
}

bool logged(const test_support::LogCapture& log, const std::string& message) {
    const auto lines = log.messages("tarvix_uploader_lib::tray");
    return std::find(lines.begin(), lines.end(), message) != lines.end();
}

/// A private X display and session bus, named in the environment for as long as it lives, so the
/// tray and its stand-in hosts meet there and nothing of the machine's desktop is touched.
struct TrayDesktop {
    PrivateDisplay display;
    PrivateBus bus;
    std::optional<test_support::ScopedEnv> x, wayland, backend, accessibility, address;

    TrayDesktop() {
        if (missing()) return;
        x.emplace("DISPLAY", *display.name());
        wayland.emplace("WAYLAND_DISPLAY", std::nullopt);
        backend.emplace("GDK_BACKEND", "x11");
        accessibility.emplace("NO_AT_BRIDGE", "1");  // no accessibility bus of the machine's
        address.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address());
    }
    /// Why the desktop cannot be had here (the test is skipped then).
    [[nodiscard]] std::optional<std::string> missing() const {
        if (!display.name()) return "Xvfb is not available";
        if (!bus.running()) return "dbus-daemon is not available";
        return std::nullopt;
    }
};

TEST(TrayHost, IconIsMadeWithoutATrayAndShowsOnEachHostThatComes) {
    TrayDesktop desktop;
    if (const auto missing = desktop.missing()) GTEST_SKIP() << *missing;
    const PrivateBus& bus = desktop.bus;
    test_support::LogCapture log;

    std::string error;
    // What the program is told each time the host comes or goes, with the answer of shown() then.
    std::vector<bool> told;
    platform::Tray* made = nullptr;
    auto tray = platform::Tray::create({"tarvix-uploader", desktop::tray_icon_png(), "status", desktop::tray_menu()},
                                       [](const std::string&) {}, nullptr, [&] { told.push_back(made->shown()); }, error);
    ASSERT_NE(tray, nullptr) << error;
    made = tray.get();
    EXPECT_FALSE(tray->shown());  // nothing to hide the window into yet

    {
        StandInTrayHost host(bus.address());
        ASSERT_TRUE(host.running());
        EXPECT_TRUE(pump_until([&] { return !host.items().empty(); })) << "the icon never registered";
        EXPECT_TRUE(test_support::wait_until([&] { return tray->shown(); }));
        EXPECT_TRUE(pump_until([&] { return logged(log, "System tray appeared; the tray icon is shown there"); }));
        EXPECT_EQ(told, std::vector<bool>{true});
    }
    // The panel went away: closing the window must not hide it with no icon to bring it back.
    EXPECT_TRUE(pump_until([&] { return !tray->shown(); }));
    EXPECT_TRUE(pump_until([&] {
        return logged(log,
                      "System tray went away; the icon comes back with it, and until then closing the window ends "
                      "the program");
    }));
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    StandInTrayHost restarted(bus.address());
    ASSERT_TRUE(restarted.running());
    EXPECT_TRUE(pump_until([&] { return !restarted.items().empty(); })) << "the icon never came back";
    EXPECT_TRUE(test_support::wait_until([&] { return tray->shown(); }));
    EXPECT_TRUE(pump_until([&] { return told.size() == 3; }));
    EXPECT_EQ(told, (std::vector<bool>{true, false, true}));
}

/// Waits until no watcher owns its name on the bus (a stand-in that ended is gone once the daemon
/// has seen it go), so that the next one can take it.
bool watcher_name_free() {
    return test_support::wait_until(
        [] { return !platform::session_bus_name_has_owner("org.kde.StatusNotifierWatcher"); });
}

std::unique_ptr<platform::Tray> make_tray(platform::TrayHostHandler on_host = nullptr) {
    std::string error;
    auto tray = platform::Tray::create({"tarvix-uploader", desktop::tray_icon_png(), "status", desktop::tray_menu()},
                                       [](const std::string&) {}, nullptr, std::move(on_host), error);
    EXPECT_NE(tray, nullptr) << error;
    return tray;
}

// Where the watcher and the host are separate processes (Plasma: the watcher in kded, the host in
// the panel), a watcher is there after the panel crashed, with nothing to show the icon: it is
// the watcher's word on a registered host that counts. A watcher that cannot say (an older one
// without that word, or one that hangs) is taken to come with its host, as most do. Each tray is
// made after its watcher, so its first answer is that watcher's.
TEST(TrayHost, ShownOnlyWhileTheWatcherHasAHost) {
    TrayDesktop desktop;
    if (const auto missing = desktop.missing()) GTEST_SKIP() << *missing;
    struct Case {
        const char* watcher;
        std::optional<bool> host_registered;
        bool answering;
        bool shown;
    };
    const Case cases[] = {
        {"no host", false, true, false},
        {"a host", true, true, true},
        {"no host again", false, true, false},
        {"an older watcher without the word", std::nullopt, true, true},
        {"a watcher that hangs, with no host", false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.watcher);
        ASSERT_TRUE(watcher_name_free());
        StandInTrayHost watcher(desktop.bus.address(), c.host_registered, c.answering);
        ASSERT_TRUE(watcher.running());
        auto tray = make_tray();
        ASSERT_NE(tray, nullptr);
        EXPECT_TRUE(test_support::wait_until([&] { return tray->shown() == c.shown; }));
    }
}

// The window asks whether the icon is shown when it is closed and when Settings opens. A watcher
// that hangs (a stopped kded or panel) holds up neither: the answer is the one the watcher gave
// last, and the watcher is not asked again. A watcher that does not answer in time counts as
// having a host, so "no host" from a hung watcher shows that nobody waited for it.
TEST(TrayHost, AskingNeverWaitsForAWatcherThatHangs) {
    TrayDesktop desktop;
    if (const auto missing = desktop.missing()) GTEST_SKIP() << *missing;
    for (const bool host_registered : {false, true}) {
        SCOPED_TRACE(host_registered ? "a host" : "no host");
        ASSERT_TRUE(watcher_name_free());
        StandInTrayHost watcher(desktop.bus.address(), host_registered);
        ASSERT_TRUE(watcher.running());
        // The tray as the window and Settings reach it.
        auto built = desktop::TrayIcon::build(std::make_shared<FakeActions>());
        ASSERT_TRUE(built.ok()) << built.error();
        const desktop::TrayIcon& icon = *built.value();
        ASSERT_TRUE(test_support::wait_until([&] { return icon.shown() == host_registered; }));

        watcher.set_answering(false);
        const std::size_t asked = watcher.host_questions();
        EXPECT_EQ(icon.shown(), host_registered);  // the window is closed
        EXPECT_EQ(icon.shown(), host_registered);  // Settings opens
        EXPECT_EQ(watcher.host_questions(), asked);
    }
}

// A watcher that hung from the start is guessed to come with its host. It may recover later
// without a signal, with no host (closing the window must not hide it then) or with one. Asked for
// once that guess is old, the watcher is read again; until it answers, no host is taken, and its
// word then stands however old it gets.
TEST(TrayHost, AnOldGuessAboutAWatcherThatHungIsReadAgain) {
    TrayDesktop desktop;
    if (const auto missing = desktop.missing()) GTEST_SKIP() << *missing;
    for (const bool host_registered : {false, true}) {
        SCOPED_TRACE(host_registered ? "recovers with a host" : "recovers with no host");
        ASSERT_TRUE(watcher_name_free());
        StandInTrayHost watcher(desktop.bus.address(), host_registered, /*answering=*/false);
        ASSERT_TRUE(watcher.running());
        auto clock = std::make_shared<runtime::ManualClock>();
        platform::StatusNotifierHostWatch hosts(nullptr, clock);
        ASSERT_TRUE(test_support::wait_until([&] { return hosts.present(); }));  // the guess

        watcher.set_answering(true);
        const std::size_t asked = watcher.host_questions();
        EXPECT_TRUE(hosts.present());  // a young guess stands

        clock->advance(platform::kHostGuessLife);
        EXPECT_FALSE(hosts.present());  // the window is closed: not hidden on an old guess
        EXPECT_TRUE(test_support::wait_until([&] { return watcher.host_questions() > asked; }));
        EXPECT_TRUE(test_support::wait_until([&] { return hosts.present() == host_registered; }));
        clock->advance(platform::kHostGuessLife);
        EXPECT_EQ(hosts.present(), host_registered);
    }
}

// A host that registers with a watcher that is already there (a panel that starts after kded), and
// the last one going while the watcher stays (the panel crashed): each is followed from the
// watcher's signal, logged, and told to the program with the new answer already in place.
TEST(TrayHost, AHostThatRegistersOrGoesLaterIsFollowed) {
    TrayDesktop desktop;
    if (const auto missing = desktop.missing()) GTEST_SKIP() << *missing;
    StandInTrayHost watcher(desktop.bus.address(), /*host_registered=*/false);
    ASSERT_TRUE(watcher.running());
    test_support::LogCapture log;
    std::vector<bool> told;
    platform::Tray* made = nullptr;
    auto tray = make_tray([&] { told.push_back(made->shown()); });
    ASSERT_NE(tray, nullptr);
    made = tray.get();
    EXPECT_FALSE(tray->shown());

    watcher.set_host_registered(true);
    EXPECT_TRUE(pump_until([&] { return told.size() == 1; }));
    EXPECT_TRUE(tray->shown());
    EXPECT_TRUE(logged(log, "System tray appeared; the tray icon is shown there"));

    watcher.set_host_registered(false);
    EXPECT_TRUE(pump_until([&] { return told.size() == 2; }));
    EXPECT_FALSE(tray->shown());
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
    EXPECT_TRUE(logged(log,
                       "System tray went away; the icon comes back with it, and until then closing the window ends the "
                       "program"));
}

/// The title a tray host reads from the icon on the bus (org.kde.StatusNotifierItem's Title, which
/// the indicator takes from its title), asked as a host asks it; the reply comes through this
/// thread's main loop, which serves the icon too.
std::optional<std::string> published_title(const std::string& registered_item) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return std::nullopt;
    // The indicator registers its object path; its bus name is this process's connection.
    std::string name = g_dbus_connection_get_unique_name(bus);
    std::string path = registered_item;
    if (!registered_item.starts_with('/')) {
        const auto slash = registered_item.find('/');
        name = registered_item.substr(0, slash);
        path = slash == std::string::npos ? "/StatusNotifierItem" : registered_item.substr(slash);
    }
    struct Answer {
        bool done = false;
        std::optional<std::string> title;
    } answer;
    g_dbus_connection_call(
        bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Title"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out->title = g_variant_get_string(value, nullptr);
                g_variant_unref(value);
                g_variant_unref(reply);
            }
            out->done = true;
        },
        &answer);
    (void)pump_until([&] { return answer.done; });
    g_object_unref(bus);
    return answer.title;
}

// The shell sets the tray's text from within its running main loop (the setup hook) as well as
// from other threads (the keyring watch). A text set on another thread reaches the loop after one
// the main thread sets right after it; the later text is the one that stays on the desktop's tray.
TEST(TrayHost, TheLatestTextStaysWhicheverThreadSetItAndInWhateverOrderItArrives) {
    TrayDesktop desktop;
    if (const auto missing = desktop.missing()) GTEST_SKIP() << *missing;
    const PrivateBus& bus = desktop.bus;

    StandInTrayHost host(bus.address());
    ASSERT_TRUE(host.running());
    std::string error;
    auto tray = platform::Tray::create({"tarvix-uploader", desktop::tray_icon_png(), "status", desktop::tray_menu()},
                                       [](const std::string&) {}, nullptr, nullptr, error);
    ASSERT_NE(tray, nullptr) << error;
    ASSERT_TRUE(pump_until([&] { return !host.items().empty(); })) << "the icon never registered";

    // This thread runs the main loop from here on, as the shell's main thread does.
    ASSERT_TRUE(g_main_context_acquire(nullptr));
    std::thread([&] { tray->set_tooltip("Tarvix Replay Uploader \u2014 Watcher error"); }).join();
    tray->set_tooltip("Tarvix Replay Uploader \u2014 Keyring locked: replays wait until it is unlocked");
    while (g_main_context_iteration(nullptr, FALSE) != FALSE) {
    }
    EXPECT_EQ(published_title(host.items().front()),
              "Tarvix Replay Uploader \u2014 Keyring locked: replays wait until it is unlocked");
    g_main_context_release(nullptr);
}

}  // namespace
