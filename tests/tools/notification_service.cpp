// A stand-in notification service (org.freedesktop.Notifications) that the session bus starts on
// demand, as it starts MATE's, dunst or mako: named by the Exec line of a service file in the
// bus's service folder. It records what it is asked to show, so that a test can read it.
//
//   tarvix_notification_service --record=FILE [--start-delay-ms=N] [--quit-after-notice-ms=N]
//                                [--fail=TEXT]
//
// FILE gets "start" when the service has started, and for each notice a line of tab-separated
// fields, each escaped as by g_strescape: "notice", the app name, the icon, the title, the body,
// and the hint desktop-entry (empty when not given). --start-delay-ms waits before taking the
// name, as a daemon that takes a while to come up; --quit-after-notice-ms quits that long after
// the last notice, as a daemon that quits when idle; --fail answers each notice with an error.

#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "support/notifications_interface.hpp"

namespace {

struct Options {
    std::string record;
    unsigned start_delay_ms = 0;
    unsigned quit_after_notice_ms = 0;
    std::string fail;
};

struct Service {
    Options options;
    GMainLoop* loop = nullptr;
    guint quit_timer = 0;
};

void append(const std::string& file, const std::string& line) {
    if (FILE* out = std::fopen(file.c_str(), "a")) {
        std::fputs((line + "\n").c_str(), out);
        std::fclose(out);
    }
}

std::string escaped(const std::string& text) {
    gchar* e = g_strescape(text.c_str(), nullptr);
    std::string result = e;
    g_free(e);
    return result;
}

gboolean quit(gpointer data) {
    auto* service = static_cast<Service*>(data);
    service->quit_timer = 0;
    g_main_loop_quit(service->loop);
    return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
             GDBusMethodInvocation* invocation, gpointer data) {
    auto* service = static_cast<Service*>(data);
    if (std::strcmp(method, "GetServerInformation") == 0) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "stand-in", "test", "1", "1.2"));
    } else if (std::strcmp(method, "GetCapabilities") == 0) {
        const gchar* caps[] = {"body", nullptr};
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (std::strcmp(method, "Notify") == 0) {
        if (!service->options.fail.empty()) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                       service->options.fail.c_str());
            return;
        }
        const test_support::NotifyArguments notice = test_support::notify_arguments(parameters);
        append(service->options.record, "notice\t" + escaped(notice.app_name) + "\t" + escaped(notice.app_icon) +
                                            "\t" + escaped(notice.summary) + "\t" + escaped(notice.body) + "\t" +
                                            escaped(notice.desktop_entry));
        static guint32 id = 0;
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", ++id));
        if (service->options.quit_after_notice_ms > 0) {
            if (service->quit_timer != 0) g_source_remove(service->quit_timer);
            service->quit_timer = g_timeout_add(service->options.quit_after_notice_ms, quit, service);
        }
    } else {
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
}

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](std::string_view name) -> const char* {
            return arg.starts_with(name) ? argv[i] + name.size() : nullptr;
        };
        if (const char* v = value("--record=")) {
            options.record = v;
        } else if (const char* d = value("--start-delay-ms=")) {
            options.start_delay_ms = static_cast<unsigned>(std::stoul(d));
        } else if (const char* q = value("--quit-after-notice-ms=")) {
            options.quit_after_notice_ms = static_cast<unsigned>(std::stoul(q));
        } else if (const char* f = value("--fail=")) {
            options.fail = f;
        } else {
            return false;
        }
    }
    return !options.record.empty();
}

}  // namespace

int main(int argc, char** argv) {
    Service service;
    if (!parse(argc, argv, service.options)) {
        std::fprintf(stderr, "usage: %s --record=FILE [--start-delay-ms=N] [--quit-after-notice-ms=N] [--fail=TEXT]\n",
                     argv[0]);
        return 2;
    }
    g_usleep(static_cast<gulong>(service.options.start_delay_ms) * 1000);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(test_support::kNotificationsInterfaceXml, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, &service,
                                      nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.Notifications", 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (reply != nullptr) {
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
    }
    if (answer != 1) {
        std::fprintf(stderr, "the name is taken\n");
        return 1;
    }
    append(service.options.record, "start");
    service.loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(service.loop);
    // Leaving the bus gives the name up; the bus starts the service again for the next call.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(service.loop);
    return 0;
}
