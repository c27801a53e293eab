// Notifications on a private session bus whose notification service runs only once the bus starts
// it (as MATE's, or dunst and mako outside their own desktop): the program's stand-in service
// (tests/tools/notification_service.cpp) is named by a service file in the bus's service folder.
// Also: a service that quits when idle, notices that cannot be shown and go to the log with the
// reason, and notices that waited too long for a service that hung.

#include "platform/linux/session_bus.hpp"
#include "platform/notifications.hpp"
#include "runtime/clock.hpp"

#include "desktop/program_icon_png.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"
#include "support/test_support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace desktop = tarvix_uploader_lib::desktop;
namespace platform = tarvix_uploader_lib::platform;
namespace runtime = tarvix_uploader_lib::runtime;
using test_support::PrivateBus;
using test_support::ScopedEnv;
using test_support::StandInNotificationService;

constexpr const char* kService = "org.freedesktop.Notifications";

/// The Exec line that starts the stand-in service with `options`, recording into `record`.
std::string stand_in(const std::filesystem::path& record, const std::string& options = "") {
    return std::string(TARVIX_NOTIFICATION_SERVICE) + " --record=" + record.string() + " " + options;
}

/// A private session bus with a service folder: with `exec`, it holds a service file that starts
/// org.freedesktop.Notifications with that command, and nobody owns the name until then.
class OnDemandBus {
public:
    struct Notice {
        std::string app_name;
        std::string icon;
        std::string title;
        std::string body;
        std::string desktop_entry;
    };

    /// `exec` given the path of the stand-in's record.
    explicit OnDemandBus(const std::function<std::optional<std::string>(const std::filesystem::path&)>& exec) {
        if (const auto command = exec(record_)) {
            test_support::write_file(services_ / (std::string(kService) + ".service"),
                                     "[D-BUS Service]\nName=" + std::string(kService) + "\nExec=" + *command + "\n");
        }
        std::filesystem::create_directories(services_);
        bus_.emplace(services_);
        if (bus_->running()) address_.emplace("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    }

    [[nodiscard]] bool running() const { return bus_->running(); }
    /// Times the stand-in has started.
    [[nodiscard]] std::size_t starts() const { return lines("start").size(); }
    /// The notices the stand-in was asked to show, in order.
    [[nodiscard]] std::vector<Notice> notices() const {
        std::vector<Notice> out;
        for (const auto& fields : lines("notice")) {
            if (fields.size() == 6) out.push_back({fields[1], fields[2], fields[3], fields[4], fields[5]});
        }
        return out;
    }

private:
    /// The record's complete lines of `kind`, each split into its unescaped fields.
    [[nodiscard]] std::vector<std::vector<std::string>> lines(const std::string& kind) const {
        std::vector<std::vector<std::string>> out;
        const std::string text = test_support::read_file(record_);
        std::size_t start = 0;
        for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
            std::vector<std::string> fields;
            gchar** parts = g_strsplit(text.substr(start, end - start).c_str(), "\t", -1);
            for (gchar** part = parts; *part != nullptr; ++part) {
                gchar* plain = g_strcompress(*part);
                fields.emplace_back(plain);
                g_free(plain);
            }
            g_strfreev(parts);
            if (!fields.empty() && fields[0] == kind) out.push_back(std::move(fields));
            start = end + 1;
        }
        return out;
    }

    test_support::TempDir dir_{"tarvix-notify"};
    const std::filesystem::path services_ = dir_.path() / "services";
    const std::filesystem::path record_ = dir_.path() / "record";
    std::optional<PrivateBus> bus_;
    std::optional<ScopedEnv> address_;
};

/// The messages logged at info level by the notifications.
std::vector<std::string> info_lines(const test_support::LogCapture& log) {
    std::vector<std::string> out;
    std::istringstream in(log.text());
    const std::string marker = "INFO  tarvix_uploader_lib::platform] ";
    for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
}

bool has_line_starting(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
}

// The service is not running when the first notice comes; the bus starts it, which takes longer
// than a call to a running service may. The notice names the program's launcher (the file the
// install step writes is that name with ".desktop") and carries the program's largest icon.
TEST(NotificationsStartedByTheBus, TheFirstNoticeStartsTheServiceAndNamesTheLauncherAndTheLargeIcon) {
    OnDemandBus bus([](const auto& record) { return stand_in(record, "--start-delay-ms=3000"); });
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    ASSERT_FALSE(platform::session_bus_name_has_owner(kService));

    auto notifications = platform::Notifications::create(desktop::program_icon_png());
    EXPECT_TRUE(notifications->show("Replay Uploaded", "Cursed Hollow (a.StormReplay)"));
    ASSERT_TRUE(test_support::wait_until([&] { return !bus.notices().empty(); }, std::chrono::seconds{30}));
    EXPECT_EQ(bus.starts(), 1u);
    const auto notice = bus.notices().front();
    EXPECT_EQ(notice.app_name, "Tarvix Replay Uploader");
    EXPECT_EQ(notice.title, "Replay Uploaded");
    EXPECT_EQ(notice.body, "Cursed Hollow (a.StormReplay)");
    EXPECT_EQ(notice.desktop_entry, "com.tarvix.uploader");
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(TARVIX_SOURCE_DIR) / "app" /
                                        (notice.desktop_entry + ".desktop.in")));

    ASSERT_TRUE(notice.icon.starts_with("file:///")) << notice.icon;
    gchar* path = g_filename_from_uri(notice.icon.c_str(), nullptr, nullptr);
    ASSERT_NE(path, nullptr);
    const std::string png = test_support::read_file(path);
    g_free(path);
    EXPECT_EQ(png, test_support::read_file(std::filesystem::path(TARVIX_SOURCE_DIR) / "app/icons/128x128.png"));
    ASSERT_GE(png.size(), 24u);
    EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x80\0\0\0\x80", 8));  // IHDR: 128 × 128
}

// A service that quits when nothing is shown any more is started again for the next notice.
TEST(NotificationsStartedByTheBus, AServiceThatQuitWhenIdleIsStartedAgainByTheNextNotice) {
    OnDemandBus bus([](const auto& record) { return stand_in(record, "--quit-after-notice-ms=200"); });
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    auto notifications = platform::Notifications::create(desktop::program_icon_png());

    for (const std::string body : {"first", "second"}) {
        SCOPED_TRACE(body);
        const std::size_t before = bus.notices().size();
        EXPECT_TRUE(notifications->show("Replay Uploaded", body));
        ASSERT_TRUE(test_support::wait_until([&] { return bus.notices().size() > before; }, std::chrono::seconds{30}));
        EXPECT_EQ(bus.notices().back().body, body);
        // It quits after showing it.
        ASSERT_TRUE(test_support::wait_until([] { return !platform::session_bus_name_has_owner(kService); }));
    }
    EXPECT_EQ(bus.starts(), 2u);
}

// A notice that no service shows goes to the log at info level, with its title and the reason.
TEST(NotificationsStartedByTheBus, ANoticeThatCannotBeShownIsLoggedWithItsTitleAndWhy) {
    struct Case {
        std::string name;
        std::function<std::optional<std::string>(const std::filesystem::path&)> exec;
        std::string reason_start;  // the log line's reason begins so
    };
    const Case cases[] = {
        {"the service answers with an error",
         [](const auto& record) { return stand_in(record, "'--fail=the stand-in refuses'"); },
         "the notification service failed: org.freedesktop.DBus.Error.Failed: the stand-in refuses"},
        {"no service runs and none can be started", [](const auto&) { return std::nullopt; },
         "no notification service runs or can be started"},
        {"the service cannot start", [](const auto&) { return std::string("/bin/false"); },
         "the notification service could not be started: org.freedesktop.DBus.Error.Spawn.ChildExited: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OnDemandBus bus(c.exec);
        if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
        test_support::LogCapture log;
        auto notifications = platform::Notifications::create(desktop::program_icon_png());

        EXPECT_TRUE(notifications->show("Could not check for updates", "offline"));
        const std::string start = "Notification not shown (" + c.reason_start;
        EXPECT_TRUE(test_support::wait_until([&] { return has_line_starting(info_lines(log), start); }))
            << log.text();
        const auto lines = info_lines(log);
        const auto line = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(start); });
        if (line != lines.end()) {
            EXPECT_TRUE(line->ends_with("): Could not check for updates: offline")) << *line;
        }
        EXPECT_TRUE(bus.notices().empty());
    }
}

// After a service hung, the notices that waited behind it for more than 30 s are old news: they go
// to the log instead of arriving in a burst, and the next notice is shown as usual.
TEST(Notifications, NoticesThatWaitedTooLongAreLoggedInsteadOfSent) {
    PrivateBus bus;
    if (!bus.running()) GTEST_SKIP() << "dbus-daemon is not available";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    StandInNotificationService server(bus.address(), /*reads_markup=*/false);
    ASSERT_TRUE(server.running());
    test_support::LogCapture log;
    auto clock = std::make_shared<runtime::ManualClock>();
    auto notifications = platform::Notifications::create(desktop::program_icon_png(), clock);

    server.set_answering(false);
    EXPECT_TRUE(notifications->show("Replay Uploaded", "under way"));
    ASSERT_TRUE(test_support::wait_until([&] { return server.held_calls() > 0; }));
    EXPECT_TRUE(notifications->show("Could not check for updates", "waited 1"));
    EXPECT_TRUE(notifications->show("Could not check for updates", "waited 2"));
    clock->advance(std::chrono::seconds{31});
    server.set_answering(true);

    // The one under way is given up too: it waited as long, or its call ran out of time first.
    const std::vector<std::string> waited = {
        "Notification not shown (it waited 31 s for the notification service): Could not check for updates: waited 1",
        "Notification not shown (it waited 31 s for the notification service): Could not check for updates: waited 2"};
    EXPECT_TRUE(test_support::wait_until([&] {
        const auto lines = info_lines(log);
        return std::all_of(waited.begin(), waited.end(), [&](const std::string& w) {
                   return std::find(lines.begin(), lines.end(), w) != lines.end();
               }) &&
               std::any_of(lines.begin(), lines.end(),
                           [](const std::string& l) { return l.ends_with("): Replay Uploaded: under way"); });
    })) << log.text();

    EXPECT_TRUE(notifications->show("Replay Uploaded", "news"));
    ASSERT_TRUE(test_support::wait_until([&] { return !server.received().empty(); }));
    const auto received = server.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].body, "news");
}

}  // namespace
