#include "platform/credential_store.hpp"

#include "env.hpp"

#include <libsecret/secret.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tarvix_uploader_lib::platform {

namespace {

/// Entries are found by their "service" and "user" attributes, whatever schema name another
/// tool stored them under.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.tarvix.uploader.Credential",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

/// Whether a D-Bus error says that no keyring could be reached at all: no bus, no owner of the
/// service's name, or a service that could not be started. Anything else the bus or the service
/// answered came from a keyring that is there.
bool no_keyring_reached(const GError* error) {
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_BAD_ADDRESS:
        case G_DBUS_ERROR_NO_NETWORK:
        case G_DBUS_ERROR_AUTH_FAILED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
        case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

/// The error's text as the user should read it: without the "GDBus.Error:name: " prefix of a
/// service's own error, or that error's name when it said nothing more.
std::string error_text(const GError* error) {
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text(copy->message != nullptr ? copy->message : "");
    g_error_free(copy);
    if (text.empty()) {
        if (gchar* name = g_dbus_error_get_remote_error(error)) {
            text = name;
            g_free(name);
        }
    }
    return text;
}

/// What a failed Secret Service call says about the store: a call that timed out met a store that
/// is there but does not answer, a locked entry needs the user, a store that could not be reached
/// is not there (yet); any other error is the store's answer, kept with its text.
SecretLookup lookup_failure(const GError* error) {
    using Answer = SecretLookup::Answer;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) return SecretLookup::with(Answer::NoReply);
    if (error->domain == G_DBUS_ERROR &&
        (error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_TIMED_OUT ||
         error->code == G_DBUS_ERROR_NO_REPLY)) {
        return SecretLookup::with(Answer::NoReply);
    }
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return SecretLookup::with(Answer::Locked);
    // The bus's own refusals come as remote errors too, so they are ruled out first.
    if (no_keyring_reached(error)) return SecretLookup::with(Answer::NotThere);
    const bool answered =
        error->domain == SECRET_ERROR || error->domain == G_DBUS_ERROR || g_dbus_error_is_remote_error(error);
    if (answered) return SecretLookup::failed(error_text(error));
    return SecretLookup::with(Answer::NotThere);
}

/// Owners of the GLib objects of one call.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
struct ItemsFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
using ItemsPtr = std::unique_ptr<GList, ItemsFree>;
struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

/// A connection of its own to the service, opened for each call: a keyring that comes up, restarts
/// or unlocks after the program started is met as it is now, never through a session it dropped.
ServicePtr open_service(ErrorPtr& failure) {
    GError* error = nullptr;
    ServicePtr service(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error));
    failure.reset(error);
    return service;
}

/// Every entry of the service and user, locked or not, without unlocking any.
ItemsPtr search(SecretService* service, const std::string& s, const std::string& u, ErrorPtr& failure) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(s.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("user"), const_cast<char*>(u.c_str()));
    GError* error = nullptr;
    ItemsPtr items(secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error));
    g_hash_table_unref(attributes);
    failure.reset(error);
    return items;
}

/// The desktop's Secret Service through libsecret. Lookups never unlock, so they never wait on a
/// prompt; an unlock is asked for apart, without waiting for the user. Error texts (which never
/// hold the secret) are kept only for a lookup the keyring answered with an error. Each call may
/// still wait on a slow or hung service; create() puts every call under a time limit. libsecret's
/// blocking calls may run on several threads at once.
class SecretServiceStore final : public CredentialStore {
public:
    [[nodiscard]] SecretLookup lookup(std::string_view service, std::string_view user, std::stop_token) override {
        const std::string s(service), u(user);
        ErrorPtr error;
        const ServicePtr connection = open_service(error);
        if (!connection) return lookup_failure(error.get());
        const ItemsPtr items = search(connection.get(), s, u, error);
        if (error) return lookup_failure(error.get());
        bool locked = false;
        for (GList* l = items.get(); l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                locked = true;
                continue;
            }
            GError* load_error = nullptr;
            if (!secret_item_load_secret_sync(item, nullptr, &load_error)) {
                // The keyring is there and holds the entry: whatever failed, it cannot tell the
                // secret now, which is never "no keyring".
                error.reset(load_error);
                SecretLookup failure = lookup_failure(error.get());
                if (failure.answer == SecretLookup::Answer::NotThere) failure.answer = SecretLookup::Answer::NoReply;
                failure.holds_entry = true;
                return failure;
            }
            SecretValue* value = secret_item_get_secret(item);
            if (value == nullptr) continue;
            gsize length = 0;
            const gchar* bytes = secret_value_get(value, &length);
            std::string text(bytes, length);
            secret_value_unref(value);
            return SecretLookup::found(std::move(text));
        }
        return SecretLookup::with(locked ? SecretLookup::Answer::Locked : SecretLookup::Answer::NoEntry);
    }

    [[nodiscard]] bool write(std::string_view service, std::string_view user, std::string_view secret) override {
        const std::string s(service), u(user), v(secret);
        const std::string label = u + "." + s;
        GError* error = nullptr;
        const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                                       nullptr, &error, "service", s.c_str(), "user", u.c_str(),
                                                       nullptr);
        if (error != nullptr) g_error_free(error);
        return ok != FALSE && error == nullptr;
    }

    bool remove(std::string_view service, std::string_view user) override {
        const std::string s(service), u(user);
        GError* error = nullptr;
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
        const bool ok = error == nullptr;  // clearing a missing entry is no error
        if (error != nullptr) g_error_free(error);
        return ok;
    }

    /// Calls the service's Unlock for the locked entries and shows the prompt it hands back; the
    /// prompt's outcome arrives as a signal nobody waits for.
    void request_unlock(std::string_view service, std::string_view user) override {
        const std::string s(service), u(user);
        ErrorPtr error;
        const ServicePtr connection = open_service(error);
        if (!connection) return;
        const ItemsPtr items = search(connection.get(), s, u, error);
        if (error) return;
        GVariantBuilder paths;
        g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
        bool any = false;
        for (GList* l = items.get(); l != nullptr; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (!secret_item_get_locked(item)) continue;
            g_variant_builder_add(&paths, "o", g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
            any = true;
        }
        if (!any) {
            g_variant_builder_clear(&paths);
            return;
        }
        GDBusProxy* proxy = G_DBUS_PROXY(connection.get());
        GError* call_error = nullptr;
        GVariant* reply = g_dbus_proxy_call_sync(proxy, "Unlock", g_variant_new("(ao)", &paths),
                                                 G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &call_error);
        if (reply == nullptr) {
            g_error_free(call_error);
            return;
        }
        const gchar* prompt = nullptr;
        g_variant_get(reply, "(@ao&o)", nullptr, &prompt);
        if (prompt != nullptr && std::string_view(prompt) != "/") {
            GVariant* shown = g_dbus_connection_call_sync(
                g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), prompt,
                "org.freedesktop.Secret.Prompt", "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                -1, nullptr, &call_error);
            if (shown != nullptr) g_variant_unref(shown);
            if (call_error != nullptr) g_error_free(call_error);
        }
        g_variant_unref(reply);
    }
};

/// A session bus is where a Secret Service would answer; without one, asking would only wait
/// for a bus that cannot exist.
bool session_bus_available() {
    if (const auto address = env::read_var("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty()) return true;
    const auto runtime = env::read_var("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && runtime->starts_with('/') && std::filesystem::exists(std::filesystem::path(*runtime) / "bus", ec);
}

}  // namespace

std::unique_ptr<CredentialStore> CredentialStore::create(std::shared_ptr<runtime::Clock> clock) {
    if (session_bus_available()) {
        return std::make_unique<TimeBoxedCredentialStore>(std::make_shared<SecretServiceStore>(), std::move(clock));
    }
    return std::make_unique<NoCredentialStore>();
}

}  // namespace tarvix_uploader_lib::platform
