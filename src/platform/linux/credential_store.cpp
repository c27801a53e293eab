#include "platform/credential_store.hpp"

#include "env.hpp"

#include <libsecret/secret.h>

#include <filesystem>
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

/// The desktop's Secret Service through libsecret. Every failure is answered as "nothing here",
/// and the error text (which never holds the secret) is dropped. Each call may wait on a keyring
/// unlock prompt; create() puts the writes and removals under a time limit. libsecret's blocking
/// calls may run on several threads at once.
class SecretServiceStore final : public CredentialStore {
public:
    [[nodiscard]] std::optional<std::string> read(std::string_view service, std::string_view user) override {
        const std::string s(service), u(user);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "user",
                                                    u.c_str(), nullptr);
        if (error != nullptr) g_error_free(error);
        if (secret == nullptr) return std::nullopt;
        std::string value(secret);
        secret_password_free(secret);  // wipes the copy libsecret made
        return value;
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

std::unique_ptr<CredentialStore> CredentialStore::create() {
    if (session_bus_available()) {
        return std::make_unique<TimeBoxedCredentialStore>(std::make_shared<SecretServiceStore>(), runtime::Clock::system());
    }
    return std::make_unique<NoCredentialStore>();
}

}  // namespace tarvix_uploader_lib::platform
