#pragma once
/// The credential store on Linux: the freedesktop Secret Service reached through libsecret.

#include <memory>

#include "platform/credential_store.hpp"

namespace tarvix_uploader_lib::platform::linux_impl {

/// Secrets kept in the default Secret Service collection under the attributes "service" and
/// "user". Without a session bus no call is attempted, so a headless session fails fast and the
/// caller falls back to its file.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    SecretServiceCredentialStore() = default;
    SecretServiceCredentialStore(const SecretServiceCredentialStore&) = delete;
    SecretServiceCredentialStore& operator=(const SecretServiceCredentialStore&) = delete;

    [[nodiscard]] std::optional<std::string> read(std::string_view service, std::string_view user) override;
    [[nodiscard]] bool write(std::string_view service, std::string_view user, std::string_view secret) override;
    bool remove(std::string_view service, std::string_view user) override;
};

/// A shared Secret Service store, for the install token.
[[nodiscard]] std::shared_ptr<CredentialStore> secret_service_credential_store();

}  // namespace tarvix_uploader_lib::platform::linux_impl
