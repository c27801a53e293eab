/*
 * Checks how the main window's geometry is saved on window events, how it is put back from the
 * settings, and what a close request does. A rig wires a fake window into a shell: the test sets
 * the fake's answers, sends an event, then looks at the stored record. For restoring, the
 * direction turns round: the test writes a record into the settings file, reloads the settings,
 * calls the restore function and compares the commands the fake received. The events carry no
 * geometry, so position and size come from the window's queries at the time of the event.
 */
#include "state/window_bounds.hpp"

#include "state_fixture.hpp"
#include "support/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace state = tarvix_uploader_lib::state;
namespace platform = tarvix_uploader_lib::platform;
namespace settings = tarvix_uploader_lib::settings;

namespace {

using state::SavedWindowBounds;
using state_test::AppRig;

/// A window whose answers the test sets (nullopt: the query fails) and whose commands it records.
class FakeWindow final : public platform::Window {
public:
    [[nodiscard]] std::optional<bool> is_visible() const override { return visible; }
    [[nodiscard]] std::optional<bool> is_minimized() const override { return minimized; }
    [[nodiscard]] std::optional<bool> is_maximized() const override { return maximized; }
    [[nodiscard]] std::optional<platform::PhysicalPosition> outer_position() const override { return position; }
    [[nodiscard]] std::optional<platform::PhysicalSize> inner_size() const override { return size; }
    [[nodiscard]] std::optional<std::vector<platform::Monitor>> available_monitors() const override { return monitors; }

    // Only records the command and leaves the size field alone, so later queries still give what
    // the test set.
    bool set_inner_size(platform::PhysicalSize s) override {
        calls.push_back("size " + std::to_string(s.width) + "x" + std::to_string(s.height));
        return true;
    }
    bool set_outer_position(platform::PhysicalPosition p) override {
        calls.push_back("position " + std::to_string(p.x) + "," + std::to_string(p.y));
        return true;
    }
    bool maximize() override {
        calls.push_back("maximize");
        return true;
    }
    // Not recorded and without effect on the visible field, so the exact comparisons of calls
    // concern only size, position, maximize and hide.
    bool show() override { return true; }
    bool hide() override {
        calls.push_back("hide");
        // Unlike the other commands this one changes an answer: events after a hide find an
        // invisible window.
        visible = false;
        return true;
    }
    bool unminimize() override { return true; }
    bool set_focus() override { return true; }
    void emit(std::string_view, const json::Value&) override {}

    std::optional<bool> visible = true;
    std::optional<bool> minimized = false;
    std::optional<bool> maximized = false;
    std::optional<platform::PhysicalPosition> position = platform::PhysicalPosition{100, 50};
    std::optional<platform::PhysicalSize> size = platform::PhysicalSize{1280, 800};
    // Two monitors side by side: x from 0 up to 1920 is the first, 1920 up to 4480 the second.
    std::optional<std::vector<platform::Monitor>> monitors =
        std::vector<platform::Monitor>{{{0, 0}, {1920, 1080}}, {{1920, 0}, {2560, 1440}}};
    std::vector<std::string> calls;
};

struct WindowRig : AppRig {
    FakeWindow window;
    // The base class is built first, so the shell exists by now. It gets the address of this rig's
    // own member, which a test may replace with null to stand for a missing main window.
    WindowRig() { shell->window = &window; }

    [[nodiscard]] std::optional<json::Value> stored() const {
        const json::Value file = settings_file();
        const json::Value* bounds = file.find("window_bounds");
        // A missing key gives nullopt, which differs from a stored JSON null. The value is copied
        // because the pointer leads into the local file object, which ends with this function.
        return bounds ? std::optional<json::Value>(*bounds) : std::nullopt;
    }
    void event(platform::WindowEventKind kind, bool* close_prevented = nullptr) {
        platform::WindowEvent e{kind, {}};
        // Only a test that passes a flag gets a prevent_close callback; move and resize events go
        // without one.
        if (close_prevented != nullptr) e.prevent_close = [close_prevented] { *close_prevented = true; };
        state::on_main_window_event(*shell, window, e);
    }
};

// Expected records are built with the program's own to_json, so they alone would not notice a
// changed format. The literal text in the first test pins member names and order.
json::Value bounds_json(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h, bool maximized) {
    return state::to_json(SavedWindowBounds{x, y, w, h, maximized});
}

TEST(WindowBounds, JsonFormsAndRefusedRecords) {
    EXPECT_EQ(json::write(bounds_json(-10, 20, 800, 600, true)),
              R"({"x":-10,"y":20,"width":800,"height":600,"maximized":true})");
    // Members may come in any order and the unknown member "z" is ignored. The array form below
    // has no names, so there the order x, y, width, height, maximized counts.
    EXPECT_EQ(json::from_str<SavedWindowBounds>(R"({"maximized":false,"height":400,"width":600,"y":2,"x":1,"z":0})"),
              (SavedWindowBounds{1, 2, 600, 400, false}));
    EXPECT_EQ(json::from_str<SavedWindowBounds>(R"([1, 2, 600, 400, true])"), (SavedWindowBounds{1, 2, 600, 400, true}));
    // One bad member refuses the whole record. Among these are a missing and a repeated member,
    // 4294967296 as width (one more than 32 unsigned bits hold), 2147483648 as x (one more than 32
    // signed bits hold), a fraction, and arrays with four or six elements instead of five.
    const char* refused[] = {
        R"("800x600")",
        R"({"x":1,"y":2,"width":600,"height":400})",
        R"({"x":1,"y":2,"width":600,"height":400,"maximized":false,"x":3})",
        R"({"x":1,"y":2,"width":-600,"height":400,"maximized":false})",
        R"({"x":1,"y":2,"width":4294967296,"height":400,"maximized":false})",
        R"({"x":2147483648,"y":2,"width":600,"height":400,"maximized":false})",
        R"({"x":1.5,"y":2,"width":600,"height":400,"maximized":false})",
        R"({"x":1,"y":2,"width":600,"height":400,"maximized":"yes"})",
        R"([1, 2, 600, 400])",
        R"([1, 2, 600, 400, true, 5])",
        R"(null)",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)json::from_str<SavedWindowBounds>(text), json::Error);
    }
    try {
        (void)json::from_str<SavedWindowBounds>(R"({"x":1})");
    } catch (const json::Error& e) {
        // Only x is given, so four members are missing; the message names the first of them in
        // record order.
        EXPECT_EQ(e.message(), "missing field `y`");
    }
}

TEST(WindowBounds, SaveKeepsTheLastGeometryThatPassed) {
    WindowRig rig;
    rig.event(platform::WindowEventKind::Moved);
    EXPECT_EQ(rig.stored(), bounds_json(100, 50, 1280, 800, false));

    // The steps share one rig and build on each other: a change stays in force until a later step
    // undoes it, so reordering them changes the expected records.
    struct Step {
        std::string name;
        std::function<void(FakeWindow&)> change;
        json::Value expected;
    };
    const Step steps[] = {
        {"dragged far off to the left", [](FakeWindow& w) { w.position = platform::PhysicalPosition{-10000, 50}; },
         bounds_json(100, 50, 1280, 800, false)},
        {"at the left limit", [](FakeWindow& w) { w.position = platform::PhysicalPosition{-9999, -9999}; },
         bounds_json(-9999, -9999, 1280, 800, false)},
        {"too narrow", [](FakeWindow& w) { w.size = platform::PhysicalSize{599, 800}; },
         bounds_json(-9999, -9999, 1280, 800, false)},
        {"too low", [](FakeWindow& w) { w.size = platform::PhysicalSize{600, 399}; },
         bounds_json(-9999, -9999, 1280, 800, false)},
        {"smallest size", [](FakeWindow& w) { w.size = platform::PhysicalSize{600, 400}; },
         bounds_json(-9999, -9999, 600, 400, false)},
        {"position query fails", [](FakeWindow& w) { w.position.reset(); }, bounds_json(-9999, -9999, 600, 400, false)},
        {"minimized", [](FakeWindow& w) {
             // Differs from the stored -9999, so a save made while minimized would show. The next
             // step, where the minimized query fails, does store this 5,5.
             w.position = platform::PhysicalPosition{5, 5};
             w.minimized = true;
         },
         bounds_json(-9999, -9999, 600, 400, false)},
        {"minimized query fails counts as not minimized", [](FakeWindow& w) { w.minimized.reset(); },
         bounds_json(5, 5, 600, 400, false)},
        {"maximized keeps the earlier geometry", [](FakeWindow& w) {
             // The maximized window reports 0,0 and 1920x1050, but the record keeps 5,5 and
             // 600x400 and changes only its flag. Otherwise the size to return to after maximizing
             // would be lost.
             w.maximized = true;
             w.position = platform::PhysicalPosition{0, 0};
             w.size = platform::PhysicalSize{1920, 1050};
         },
         bounds_json(5, 5, 600, 400, true)},
        {"hidden window's moves save nothing", [](FakeWindow& w) {
             // The stored flag is still true, so writing this false would be noticed. The expected
             // record stays unchanged because the window is hidden.
             w.maximized = false;
             w.visible = false;
         },
         bounds_json(5, 5, 600, 400, true)},
        {"visibility query fails", [](FakeWindow& w) { w.visible.reset(); }, bounds_json(5, 5, 600, 400, true)},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change(rig.window);
        // Resized is sent even where only the position changed; the handler reads the full
        // geometry for either kind of event.
        rig.event(platform::WindowEventKind::Resized);
        EXPECT_EQ(rig.stored(), step.expected);
    }
}

// Saving a maximized window borrows the geometry of the earlier record. Without one there is
// nothing to keep, so not even the settings file is created.
TEST(WindowBounds, MaximizedBeforeAnyRecordSavesNothing) {
    WindowRig rig;
    rig.window.maximized = true;
    rig.event(platform::WindowEventKind::Resized);
    EXPECT_FALSE(std::filesystem::exists(rig.settings_path));
    // An unreadable record is no record either; it is left as it is.
    test_support::write_file(rig.settings_path, R"({"window_bounds": [1, 2], "launch_on_startup": true})");
    rig.reload_settings();
    rig.event(platform::WindowEventKind::Resized);
    EXPECT_EQ(rig.stored(), json::parse("[1, 2]"));
}

// Saving the geometry keeps every other key of the file, broken ones included.
TEST(WindowBounds, SaveKeepsTheOtherKeys) {
    // The old window_bounds is the number 5, which is no valid record; a normal window replaces
    // it. The invalid cutoff_policy must come through as written, not turned into a default.
    WindowRig rig;
    test_support::write_file(rig.settings_path,
                             R"({"launch_on_startup": true, "lobby_scout_enabled": false, "cutoff_policy": "garbage",)"
                             R"( "window_bounds": 5})");
    rig.reload_settings();
    rig.event(platform::WindowEventKind::Moved);
    EXPECT_EQ(json::write(rig.settings_file()),
              R"({"launch_on_startup":true,"lobby_scout_enabled":false,"cutoff_policy":"garbage","window_bounds":)"
              R"({"x":100,"y":50,"width":1280,"height":800,"maximized":false}})");
}

TEST(WindowBounds, RestoreOnlyOntoAMonitor) {
    struct Case {
        std::string name;
        std::string record;  // the JSON text of "window_bounds"
        // The expected commands in exact order: size, then position, then maximize if the flag is
        // set.
        std::vector<std::string> calls;
    };
    // The test point is the centre. With x 1520 and width 800 it lies at 1520 + 400 = 1920, the
    // second monitor's first column; with y -400 and height 600 it lies at -100, above both.
    // Geometry that is refused still lets the maximized flag through, as with width 599. A record
    // that cannot be parsed, as with width -800, loses its flag too.
    const Case cases[] = {
        {"on the second monitor", R"({"x":2000,"y":100,"width":800,"height":600,"maximized":false})",
         {"size 800x600", "position 2000,100"}},
        {"array form", R"([2000, 100, 800, 600, false])", {"size 800x600", "position 2000,100"}},
        {"centre off every monitor (one was unplugged), maximized", R"({"x":5000,"y":100,"width":800,"height":600,"maximized":true})",
         {"maximize"}},
        {"width 599 is not applied, its maximized flag is", R"({"x":10,"y":10,"width":599,"height":600,"maximized":true})",
         {"maximize"}},
        {"centre on the right edge belongs to the next monitor", R"({"x":1520,"y":0,"width":800,"height":600,"maximized":false})",
         {"size 800x600", "position 1520,0"}},
        {"centre above every monitor", R"({"x":0,"y":-400,"width":800,"height":600,"maximized":false})", {}},
        {"absurd size wraps negative and does not overflow", R"({"x":2147483647,"y":0,"width":4294967295,"height":600,"maximized":false})",
         {}},
        {"not an object", R"("1280x800")", {}},
        {"missing member", R"({"x":1,"y":2,"width":800,"height":600})", {}},
        {"width out of range", R"({"x":1,"y":2,"width":-800,"height":600,"maximized":true})", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WindowRig rig;
        // Every case carries a second key, so the check at the end of the loop shows that a
        // refused window record does not spoil the rest of the settings.
        test_support::write_file(rig.settings_path, R"({"run_in_background": false, "window_bounds": )" + c.record + "}");
        rig.reload_settings();
        state::restore_window_bounds(*rig.shell);
        EXPECT_EQ(rig.window.calls, c.calls);
        EXPECT_FALSE(rig.service->get().run_in_background);  // the other keys are read as ever
    }

    // No monitor list: size and position stay, maximized still applies.
    WindowRig rig;
    test_support::write_file(rig.settings_path, R"({"window_bounds": [10, 10, 800, 600, true]})");
    rig.reload_settings();
    rig.window.monitors.reset();
    state::restore_window_bounds(*rig.shell);
    EXPECT_EQ(rig.window.calls, (std::vector<std::string>{"maximize"}));

    // No main window: nothing happens.
    rig.shell->window = nullptr;
    // The loaded record still asks for maximize, so this call has to notice the null window before
    // giving any command.
    state::restore_window_bounds(*rig.shell);
}

TEST(WindowBounds, MonitorTest) {
    const std::vector<platform::Monitor> monitors = {{{-1920, 0}, {1920, 1080}}};
    // Position plus half the size gives the centre, here (-1919, 1). A monitor includes its left
    // and top edges but not its right and bottom ones: this one covers x from -1920 to -1 and y
    // from 0 to 1079.
    EXPECT_TRUE(state::bounds_on_some_monitor(-1920, 0, 2, 2, monitors));
    EXPECT_TRUE(state::bounds_on_some_monitor(-800, 480, 1598, 1198, monitors));   // centre (-1, 1079)
    EXPECT_FALSE(state::bounds_on_some_monitor(-800, 480, 1600, 1200, monitors));  // centre (0, 1080)
    // Half of 3 is 1, so the centre is -1921 + 1 = -1920, the first column that counts.
    EXPECT_TRUE(state::bounds_on_some_monitor(-1921, 0, 3, 2, monitors));          // halves round toward zero
    EXPECT_FALSE(state::bounds_on_some_monitor(0, 0, 800, 600, {}));
}

TEST(CloseHandling, HidesToTheTrayAndNoticesOnce) {
    WindowRig rig;
    rig.shell->tray = true;
    bool prevented = false;
    rig.event(platform::WindowEventKind::CloseRequested, &prevented);
    EXPECT_TRUE(prevented);
    EXPECT_EQ(rig.window.calls, (std::vector<std::string>{"hide"}));
    // The order matters because a hidden window saves nothing: after hide() the same save would
    // leave no record.
    EXPECT_EQ(rig.stored(), bounds_json(100, 50, 1280, 800, false));  // saved before hiding
    ASSERT_EQ(rig.shell->notifications.size(), 1u);
    EXPECT_EQ(rig.shell->notifications[0],
              (std::pair<std::string, std::string>{"Tarvix Replay Uploader",
                                                   "App is running in the background. Access it anytime from the system tray."}));

    prevented = false;
    // The first close left the fake invisible, so it is shown again by hand before the second
    // request.
    rig.window.visible = true;
    rig.event(platform::WindowEventKind::CloseRequested, &prevented);
    EXPECT_TRUE(prevented);
    // Still one: the second close hides the window without repeating the notice.
    EXPECT_EQ(rig.shell->notifications.size(), 1u);
}

// The first close to the tray uses up the notice whether or not it could be displayed, so turning
// notifications on later does not bring up a late one.
TEST(CloseHandling, NoticeFlagIsSetEvenWhenNotificationsAreOff) {
    WindowRig rig;
    rig.shell->tray = true;
    settings::Settings quiet;
    quiet.desktop_notifications = false;
    rig.set_settings(quiet);
    bool prevented = false;
    rig.event(platform::WindowEventKind::CloseRequested, &prevented);
    EXPECT_TRUE(prevented);
    EXPECT_TRUE(rig.shell->notifications.empty());

    // The default settings allow notifications, as the test above shows, so the silence after this
    // second close comes from the flag.
    rig.set_settings(settings::Settings{});
    rig.event(platform::WindowEventKind::CloseRequested, &prevented);
    EXPECT_TRUE(rig.shell->notifications.empty());
}

// Hiding needs both a tray icon and background mode. Each block takes one of them away and expects
// the close to go ahead.
TEST(CloseHandling, ClosesWithoutTrayOrBackgroundMode) {
    {
        WindowRig rig;  // no tray
        bool prevented = false;
        rig.event(platform::WindowEventKind::CloseRequested, &prevented);
        EXPECT_FALSE(prevented);
        EXPECT_TRUE(rig.window.calls.empty());
        // The geometry is saved on a real close as well, not only when the window hides.
        EXPECT_EQ(rig.stored(), bounds_json(100, 50, 1280, 800, false));
    }
    {
        WindowRig rig;
        rig.shell->tray = true;
        settings::Settings foreground;
        foreground.run_in_background = false;
        rig.set_settings(foreground);
        bool prevented = false;
        rig.window.minimized = true;  // a minimized window's close saves nothing
        rig.event(platform::WindowEventKind::CloseRequested, &prevented);
        EXPECT_FALSE(prevented);
        EXPECT_FALSE(rig.stored().has_value());
        // The notice belongs to hiding, so a close that goes ahead must not use it up.
        EXPECT_FALSE(rig.app->background_notice_shown.load());
    }
}

}  // namespace
