/*
 * Reads, stores and deletes one secret per service and user pair through libsecret's blocking
 * password calls. Each operation first checks for a session bus, then copies its arguments into
 * strings, because the C calls need terminated text that a string_view does not promise. Errors
 * are freed here and reach the caller only as an empty result or false.
 */
#include "platform/linux/credential_store_secret.hpp"

#include <libsecret/secret.h>

#include <cstdlib>

namespace tarvix_uploader_lib::platform {
namespace linux_impl {
namespace {

const SecretSchema* schema() {
    // With SECRET_SCHEMA_NONE the schema name is matched as well as the attributes, so an entry
    // stored under another schema name is not found. Changing the name would leave existing
    // entries behind.
    static const SecretSchema kSchema = {
        "com.tarvix.uploader.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &kSchema;
}

/// A Secret Service answers only on a session bus; without one every call would fail after
/// trying to start a bus, so it is not attempted.
bool session_bus_present() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // A variable that is set but empty counts as no bus.
    return address != nullptr && *address != '\0';
}

}  // namespace

// An empty result can mean no bus, a failed lookup or no entry; the caller cannot tell which.
std::optional<std::string> SecretServiceCredentialStore::read(std::string_view service, std::string_view user) {
    if (!session_bus_present()) return std::nullopt;
    const std::string s(service), u(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "user",
                                                u.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return std::nullopt;
    }
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    // The buffer belongs to this call, and this function wipes it before freeing, which a plain
    // g_free would not.
    secret_password_free(secret);
    return out;
}

bool SecretServiceCredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) {
    if (!session_bus_present()) return false;
    const std::string s(service), u(user), value(secret);
    // The label is only for display: user "ann" and service "up" give "ann.up". Lookups go by the
    // attributes, and storing the same pair again replaces its entry.
    const std::string label = u + "." + s;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return ok != FALSE;
}

bool SecretServiceCredentialStore::remove(std::string_view service, std::string_view user) {
    if (!session_bus_present()) return false;
    const std::string s(service), u(user);
    GError* error = nullptr;
    // FALSE without an error means there was no entry, which counts as deleted.
    (void)secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "user", u.c_str(), nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return false;
    }
    return true;
}

std::shared_ptr<CredentialStore> secret_service_credential_store() {
    return std::make_shared<SecretServiceCredentialStore>();
}

}  // namespace linux_impl

}  // namespace tarvix_uploader_lib::platform
