#include "platform/linux/session_bus.hpp"

#include <gio/gio.h>

#include <string>

namespace tarvix_uploader_lib::platform {
namespace {

constexpr int kTimeoutMs = static_cast<int>(kSessionBusTimeout.count());

/// One call on the session bus that never starts a service for it; the reply, or null.
GVariant* call_on_session_bus(const char* name, const char* path, const char* interface, const char* method,
                              GVariant* parameters, const GVariantType* reply_type) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        g_variant_unref(g_variant_ref_sink(parameters));
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters, reply_type,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, &error);
    g_clear_error(&error);
    g_object_unref(bus);
    return reply;
}

}  // namespace

bool session_bus_name_has_owner(std::string_view name) {
    const std::string owned_name(name);
    GVariant* reply = call_on_session_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", g_variant_new("(s)", owned_name.c_str()),
                                          G_VARIANT_TYPE("(b)"));
    bool present = false;
    if (reply != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned != FALSE;
        g_variant_unref(reply);
    }
    return present;
}

std::optional<bool> session_bus_bool_property(std::string_view name, std::string_view path, std::string_view interface,
                                              std::string_view property) {
    const std::string service(name);
    const std::string object(path);
    const std::string iface(interface);
    const std::string prop(property);
    GVariant* reply = call_on_session_bus(service.c_str(), object.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                          g_variant_new("(ss)", iface.c_str(), prop.c_str()), G_VARIANT_TYPE("(v)"));
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<bool> result;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) result = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

}  // namespace tarvix_uploader_lib::platform
