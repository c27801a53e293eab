/*
 * Asks the bus daemon itself, blocking the calling thread, whether a name is owned. A failed
 * connection, a timeout or a reply of the wrong type becomes a null reply and then false, so
 * callers cannot tell failure from an unowned name.
 */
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
        // The call below would consume the floating parameters; on this early return they must be
        // sunk and released here, or they leak.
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
    // The view need not end in a NUL, which the "s" format relies on.
    const std::string owned_name(name);
    GVariant* reply = call_on_session_bus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", g_variant_new("(s)", owned_name.c_str()),
                                          G_VARIANT_TYPE("(b)"));
    bool present = false;
    if (reply != nullptr) {
        // "b" writes a gboolean, which is int-sized, so a bool here would be overrun.
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned != FALSE;
        g_variant_unref(reply);
    }
    return present;
}

}  // namespace tarvix_uploader_lib::platform
