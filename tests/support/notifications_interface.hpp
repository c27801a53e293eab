#pragma once
// What the stand-in notification services (the one inside a test's process and the one the
// session bus starts) share: the org.freedesktop.Notifications interface they serve, and the
// reading of a Notify call's arguments.

#include <gio/gio.h>

#include <string>

namespace test_support {

inline constexpr const char* kNotificationsInterfaceXml =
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

/// The arguments of a Notify call that the stand-ins keep.
struct NotifyArguments {
    std::string app_name;
    std::string app_icon;
    std::string summary;
    std::string body;
    std::string desktop_entry;  ///< the hint "desktop-entry"; empty when not given
};

/// Reads them from a Notify call's parameters (susssasa{sv}i).
inline NotifyArguments notify_arguments(GVariant* parameters) {
    const gchar* app = nullptr;
    const gchar* icon = nullptr;
    const gchar* summary = nullptr;
    const gchar* body = nullptr;
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    GVariant* hints = g_variant_get_child_value(parameters, 6);
    const gchar* entry = "";
    g_variant_lookup(hints, "desktop-entry", "&s", &entry);
    NotifyArguments arguments{app, icon, summary, body, entry};
    g_variant_unref(hints);
    return arguments;
}

}  // namespace test_support
