// The real GTK window under a virtual display: created hidden at its configured size, limits,
// geometry in physical pixels, close requests, automation only when asked for, and no GPU
// compositing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "window/gtk_frontend.hpp"
#include "window/main_window.hpp"
#include "window/services.hpp"

namespace {

using namespace tarvix_uploader_lib;

/// Runs the main context until `done` holds or `limit` iterations passed (no timed waits: each
/// iteration handles what the display server sent).
bool pump_until(const std::function<bool()>& done, int limit = 2000) {
    for (int i = 0; i < limit && !done(); ++i) {
        // A blocking iteration returns on the next event; the wake-up bounds it when none comes.
        bool fired = false;
        const guint wake = g_timeout_add(
            10, +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &fired);
        g_main_context_iteration(nullptr, TRUE);
        if (!fired) g_source_remove(wake);
    }
    return done();
}

class GtkWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!window::open_display()) GTEST_SKIP() << "no display";
    }
    void SetUp() override {
        if (gdk_display_get_default() == nullptr) GTEST_SKIP() << "no display";
    }

    static window::ApplicationContext& context() {
        static window::ApplicationContext ctx = window::build_generated_context(window::embedded_assets());
        return ctx;
    }
    std::unique_ptr<window::MainWindow> make(bool automation = false) {
        window::MainWindowOptions options;
        options.automation = automation;
        return window::MainWindow::create(context(), *context().window("main"), options);
    }
};

TEST_F(GtkWindowTest, CreatedHiddenWithItsSizeLimitsAndNoAutomation) {
    auto w = make();
    EXPECT_EQ(w->is_visible(), false);
    EXPECT_FALSE(webkit_web_context_is_automation_allowed(webkit_web_context_get_default()));
    EXPECT_FALSE(webkit_web_view_is_controlled_by_automation(w->web_view()));
    // Drawn without GPU compositing, which costs whole cores where there is no GPU.
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(w->web_view())),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(w->gtk_window())), "Tarvix Replay Uploader");

    ASSERT_TRUE(w->show());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(w->gtk_window()) != FALSE; }));
    const int scale = gtk_widget_get_scale_factor(w->gtk_window());
    auto size = w->inner_size();
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 960u * static_cast<unsigned>(scale));
    EXPECT_EQ(size->height, 680u * static_cast<unsigned>(scale));
    EXPECT_EQ(w->is_maximized(), false);
    EXPECT_EQ(w->is_minimized(), false);

    // Smaller than the minimum is refused by the window itself.
    w->set_inner_size({400, 300});
    pump_until([&] { return false; }, 30);
    size = w->inner_size();
    EXPECT_GE(size->width, 800u * static_cast<unsigned>(scale));
    EXPECT_GE(size->height, 560u * static_cast<unsigned>(scale));

    auto monitors = w->available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_GT(monitors->front().size.width, 0u);
}

TEST_F(GtkWindowTest, GeometryRoundTripAndEventsWhileVisible) {
    auto w = make();
    std::vector<platform::WindowEventKind> events;
    w->set_window_event_handler([&](const platform::WindowEvent& e) { events.push_back(e.kind); });
    ASSERT_TRUE(w->show());
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(w->gtk_window()) != FALSE; }));
    events.clear();
    ASSERT_TRUE(w->set_inner_size({1000, 700}));
    ASSERT_TRUE(w->set_outer_position({40, 30}));
    ASSERT_TRUE(pump_until([&] {
        auto s = w->inner_size();
        auto p = w->outer_position();
        return s && p && s->width == 1000 && s->height == 700 && p->x == 40 && p->y == 30;
    }));
    EXPECT_NE(std::find(events.begin(), events.end(), platform::WindowEventKind::Resized), events.end());
    EXPECT_NE(std::find(events.begin(), events.end(), platform::WindowEventKind::Moved), events.end());
    ASSERT_TRUE(w->hide());
    EXPECT_EQ(w->is_visible(), false);
}

TEST_F(GtkWindowTest, CloseRequestCanBeCancelledElseTheWindowCloses) {
    auto w = make();
    bool cancel = true;
    int requests = 0;
    bool closed = false;
    w->set_window_event_handler([&](const platform::WindowEvent& e) {
        if (e.kind != platform::WindowEventKind::CloseRequested) return;
        ++requests;
        if (cancel) {
            e.prevent_close();
            w->hide();
        }
    });
    w->set_closed_handler([&] { closed = true; });
    w->show();
    pump_until([&] { return gtk_widget_get_mapped(w->gtk_window()) != FALSE; });

    gtk_window_close(GTK_WINDOW(w->gtk_window()));
    pump_until([&] { return requests == 1; });
    EXPECT_FALSE(closed);
    EXPECT_EQ(w->is_visible(), false);

    cancel = false;
    w->show();
    gtk_window_close(GTK_WINDOW(w->gtk_window()));
    EXPECT_TRUE(pump_until([&] { return closed; }));
    EXPECT_EQ(requests, 2);
    EXPECT_FALSE(w->is_visible().has_value());  // gone: queries cannot tell
    EXPECT_FALSE(w->show());
}

// Last: once allowed, automation stays allowed for the process.
TEST_F(GtkWindowTest, AutomationOnlyWithTheSwitch) {
    const char* without[] = {"tarvix-uploader", "--autostart"};
    const char* with[] = {"tarvix-uploader", "--automation"};
    const char* lookalike[] = {"tarvix-uploader", "--automation=1", "automation"};
    EXPECT_FALSE(window::automation_requested(2, without));
    EXPECT_TRUE(window::automation_requested(2, with));
    EXPECT_FALSE(window::automation_requested(3, lookalike));
    auto w = make(true);
    EXPECT_TRUE(webkit_web_context_is_automation_allowed(webkit_web_context_get_default()));
    EXPECT_TRUE(webkit_web_view_is_controlled_by_automation(w->web_view()));
}

}  // namespace

namespace {

// Dragged files are the shell's: WebKit's own drop handlers never run beside the window's.
TEST_F(GtkWindowTest, OnlyTheWindowHandlesDraggedFiles) {
    auto w = make();
    for (const char* signal : {"drag-motion", "drag-data-received", "drag-leave", "drag-drop"}) {
        const guint id = g_signal_lookup(signal, GTK_TYPE_WIDGET);
        int unblocked = 0;
        // Count the handlers that still run: ours, one per signal.
        while (gulong handler = g_signal_handler_find(w->web_view(), static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED),
                                                      id, 0, nullptr, nullptr, nullptr)) {
            ++unblocked;
            g_signal_handler_block(w->web_view(), handler);
        }
        EXPECT_EQ(unblocked, 1) << signal;
    }
}


// A picker, and any other window without a title of its own, carries the program's name: GTK would
// otherwise show the executable's file name ("tarvix-uploader").
TEST_F(GtkWindowTest, FilePickersAreTitledWithTheProgramsName) {
    EXPECT_STREQ(g_get_application_name(), "Tarvix Replay Uploader");

    auto w = make();
    window::ShellServices services{context(), w.get(), nullptr, nullptr};
    const std::pair<json::Value, std::string> cases[] = {
        // The settings' folder picker names itself.
        {json::Object{{"directory", true}, {"title", "Select your Heroes of the Storm replay folder"}},
         "Select your Heroes of the Storm replay folder"},
        // The manual upload's picker gives no title; an empty one counts as none.
        {json::Object{{"multiple", true}}, "Tarvix Replay Uploader"},
        {json::Object{{"title", ""}}, "Tarvix Replay Uploader"},
    };
    for (const auto& [options, title] : cases) {
        SCOPED_TRACE(title);
        bool answered = false;
        window::PageCall call{"plugin:dialog|open", json::Object{{"options", options}}, window::PageOrigin::Local,
                              "main", [&answered](bool, json::Value) { answered = true; }};
        ASSERT_TRUE(services.handle(call));
        GtkWidget* picker = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* t = toplevels; t != nullptr; t = t->next) {
            if (GTK_IS_FILE_CHOOSER_DIALOG(t->data) && gtk_widget_get_visible(GTK_WIDGET(t->data))) {
                picker = GTK_WIDGET(t->data);
            }
        }
        g_list_free(toplevels);
        ASSERT_NE(picker, nullptr);
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(picker)) ? gtk_window_get_title(GTK_WINDOW(picker)) : ""),
                  title);
        gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
        EXPECT_TRUE(pump_until([&] { return answered; }));
    }
}

}  // namespace
