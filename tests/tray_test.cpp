// The tray: its status precedence, menu, handlers, the update-check notice, the platform tray
// without a display, and notifications through a fake notification server on a private bus.

#include "desktop/tray.hpp"
#include "desktop/update_manager.hpp"
#include "platform/notifications.hpp"
#include "platform/tray.hpp"
#include "platform/window.hpp"

#include "support/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern char** environ;

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace platform = tarvix_uploader_lib::platform;
namespace state = tarvix_uploader_lib::state;
namespace model = tarvix_uploader_lib::model;
using tarvix_uploader_lib::Failure;
using tarvix_uploader_lib::Result;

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
    std::shared_ptr<std::vector<std::string>> tooltips = std::make_shared<std::vector<std::string>>();
};

TEST(TrayIcon, BuildsWithTheMenuIconAndFirstTooltipThenRefreshes) {
    platform::TrayLayout seen;
    platform::TrayMenuHandler on_select;
    platform::TrayIconHandler on_icon;
    auto tooltips = std::make_shared<std::vector<std::string>>();
    auto actions = std::make_shared<FakeActions>();
    auto built = desktop::TrayIcon::build(actions, [&](const platform::TrayLayout& layout, platform::TrayMenuHandler select,
                                                       platform::TrayIconHandler icon, std::string&) {
        seen = layout;
        on_select = std::move(select);
        on_icon = std::move(icon);
        auto tray = std::make_unique<FakeTray>();
        tray->tooltips = tooltips;
        return tray;
    });
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(seen.tooltip, "Tarvix Replay Uploader \u2014 Watching for replays");
    EXPECT_EQ(seen.menu.size(), 7u);
    // A 32 × 32 RGBA PNG: signature, IHDR width and height, bit depth 8, colour type 6.
    ASSERT_GE(seen.icon_png.size(), 26u);
    EXPECT_EQ(seen.icon_png.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(seen.icon_png.substr(16, 10), std::string_view("\0\0\0\x20\0\0\0\x20\x08\x06", 10));

    on_select("lobby");
    on_icon({platform::TrayIconEvent::Kind::Click, platform::TrayIconEvent::Button::Left, true});
    EXPECT_EQ(actions->calls, (std::vector<std::string>{"show", "emit navigate \"lobby\"", "show"}));

    built.value()->refresh(watcher("watching"), 2);
    built.value()->refresh(watcher("watching"), std::nullopt);  // the count could not be read
    built.value()->refresh(watcher("watching", std::nullopt, std::string(kUnsaved)), 2);
    EXPECT_EQ(*tooltips, (std::vector<std::string>{"Tarvix Replay Uploader \u2014 Watching \u2022 2 uploaded today",
                                                   "Tarvix Replay Uploader \u2014 Watching for replays",
                                                   "Tarvix Replay Uploader \u2014 " + std::string(kUnsaved)}));

    auto failed = desktop::TrayIcon::build(actions, [](const platform::TrayLayout&, platform::TrayMenuHandler,
                                                       platform::TrayIconHandler, std::string& error) {
        error = "no system tray is available";
        return std::unique_ptr<platform::Tray>();
    });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "no system tray is available");
}

TEST(TrayIcon, WithoutADisplayThereIsNoTray) {
    test_support::ScopedEnv display("DISPLAY", std::nullopt);
    test_support::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    std::string error;
    auto tray = platform::Tray::create({"tarvix-uploader", "", "t", {}}, nullptr, nullptr, error);
    EXPECT_EQ(tray, nullptr);
    EXPECT_FALSE(error.empty());
}

TEST(TrayUpdateCheck, NoticeForEachOutcome) {
    using S = model::UpdateStatus;
    const std::pair<Result<S>, std::optional<std::string>> cases[] = {
        {Failure{"offline"}, "Could not check for updates: offline"},
        {S{S::Ready{"0.7.0", std::nullopt}},
         "Update v0.7.0 is downloaded and will install automatically when the uploader is idle."},
        {S{S::UpToDate{"0.6.1"}}, "You are running the latest version (v0.6.1)."},
        {S{S::Checking{}}, std::nullopt},
        {S{S::Downloading{"0.7.0"}}, std::nullopt},
    };
    for (const auto& [outcome, notice] : cases) EXPECT_EQ(desktop::update_check_notice(outcome), notice);
}

// ---------------------------------------------------------------------------------------------
// Notifications through a notification server of the test's own, on a private session bus.

/// A private dbus-daemon for this test, stopped by its pid.
class PrivateBus {
public:
    PrivateBus() : dir_("tarvix-bus") {
        address_ = "unix:path=" + (dir_.path() / "bus").string();
        const std::string address_arg = "--address=" + address_;
        const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", address_arg.c_str(), nullptr};
        if (posix_spawnp(&pid_, "dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
        if (pid_ > 0) {
            (void)test_support::wait_until([&] { return std::filesystem::exists(dir_.path() / "bus"); },
                                           std::chrono::seconds{5});
        }
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    [[nodiscard]] bool running() const { return pid_ > 0 && std::filesystem::exists(dir_.path() / "bus"); }
    [[nodiscard]] const std::string& address() const { return address_; }

private:
    test_support::TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;
};

/// org.freedesktop.Notifications on its own thread: answers the server-information call and
/// keeps the summary and body of every Notify.
class FakeNotificationServer {
public:
    explicit FakeNotificationServer(const std::string& address) {
        thread_ = std::thread([this, address] { run(address); });
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds{10}, [this] { return ready_; });
    }
    ~FakeNotificationServer() {
        if (loop_ != nullptr) g_main_loop_quit(loop_);
        thread_.join();
    }
    [[nodiscard]] bool ready() {
        std::lock_guard lock(mutex_);
        return owned_;
    }
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    void run(const std::string& address) {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus != nullptr) {
            static const char* kXml =
                "<node><interface name='org.freedesktop.Notifications'>"
                "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
                "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
                "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
                "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
                "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
                "<arg type='u' direction='out'/></method>"
                "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
                "</interface></node>";
            GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
            static const GDBusInterfaceVTable vtable = {&FakeNotificationServer::on_call, nullptr, nullptr, {}};
            g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.Notifications", 0u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            {
                std::lock_guard lock(mutex_);
                owned_ = reply != nullptr;
            }
            if (reply != nullptr) g_variant_unref(reply);
            g_dbus_node_info_unref(info);
        }
        {
            std::lock_guard lock(mutex_);
            ready_ = true;
        }
        cv_.notify_all();
        if (bus != nullptr) g_main_loop_run(loop_);
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_loop_unref(loop_);
        g_main_context_unref(context);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user) {
        auto* self = static_cast<FakeNotificationServer*>(user);
        const std::string name = method;
        if (name == "GetServerInformation") {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        } else if (name == "GetCapabilities") {
            const gchar* caps[] = {"body", "body-markup", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
        } else if (name == "Notify") {
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            {
                std::lock_guard lock(self->mutex_);
                self->received_.emplace_back(summary, body);
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
        } else {
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool ready_ = false;
    bool owned_ = false;
    std::vector<std::pair<std::string, std::string>> received_;
};

TEST(Notifications, BodyIsEscapedSoReplayTextCannotBeMarkup) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    test_support::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    FakeNotificationServer server(bus.address());
    ASSERT_TRUE(server.ready());

    auto notifications = platform::Notifications::create();
    ASSERT_EQ(dynamic_cast<platform::LoggedNotifications*>(notifications.get()), nullptr);
    EXPECT_TRUE(notifications->show("Tarvix Replay Uploader", "<a href=\"x\">Map</a> & <b>won</b>"));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, "Tarvix Replay Uploader");
    EXPECT_EQ(received[0].second, "&lt;a href=&quot;x&quot;&gt;Map&lt;/a&gt; &amp; &lt;b&gt;won&lt;/b&gt;");
}

}  // namespace
