#pragma once
/// The per-user secret store that keeps the install token when the desktop offers one.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix_uploader_lib::platform {

/// Secrets addressed by a service name and a user name. Every failure (no store, no access, no
/// entry) is an empty answer or `false`; callers fall back to their own file.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// The stored secret, or nullopt when there is none or the store cannot be reached.
    [[nodiscard]] virtual std::optional<std::string> read(std::string_view service, std::string_view user) = 0;
    /// Stores (replaces) the secret; false when the store did not take it.
    [[nodiscard]] virtual bool write(std::string_view service, std::string_view user, std::string_view secret) = 0;
    /// Deletes the entry; false when it could not be deleted (a missing entry counts as deleted).
    virtual bool remove(std::string_view service, std::string_view user) = 0;

    /// The desktop's Secret Service when one answers, else a store that keeps nothing.
    [[nodiscard]] static std::unique_ptr<CredentialStore> create();
};

/// The store of a machine without a secret service: reads nothing, takes nothing.
class NoCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] std::optional<std::string> read(std::string_view, std::string_view) override { return std::nullopt; }
    [[nodiscard]] bool write(std::string_view, std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view, std::string_view) override { return false; }
};

}  // namespace tarvix_uploader_lib::platform
