#pragma once
/// The per-user secret store that keeps the install token when the desktop offers one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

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

    /// The desktop's Secret Service (time-boxed, below) when a session bus is there, else a store
    /// that keeps nothing.
    [[nodiscard]] static std::unique_ptr<CredentialStore> create();
};

/// Gives each write and removal of another store at most `limit` to answer: a Secret Service
/// whose keyring is locked waits on an unlock prompt for as long as the user leaves it open, and
/// the token is saved while the registration lock is held. A call that runs out of time counts as
/// failed, so the caller takes its usual fallback (the token file, or nothing to delete), and the
/// call still completes later, in order with the calls after it: they run one at a time on a
/// thread of this store. While an abandoned call is still pending, later writes and removals
/// are queued behind it and fail at once, without waiting.
///
/// Reads go straight to the inner store and wait for it: a read given up would leave the
/// installation without its token, and the next request would register a new installation.
/// The inner store must therefore allow a read while a write or removal runs.
class TimeBoxedCredentialStore final : public CredentialStore {
public:
    static constexpr std::chrono::milliseconds kDefaultLimit{5'000};

    TimeBoxedCredentialStore(std::shared_ptr<CredentialStore> inner, std::shared_ptr<runtime::Clock> clock,
                             std::chrono::milliseconds limit = kDefaultLimit);
    /// Never waits: calls still queued finish on their own thread, which then ends.
    ~TimeBoxedCredentialStore() override;
    TimeBoxedCredentialStore(const TimeBoxedCredentialStore&) = delete;
    TimeBoxedCredentialStore& operator=(const TimeBoxedCredentialStore&) = delete;
    TimeBoxedCredentialStore(TimeBoxedCredentialStore&&) = delete;
    TimeBoxedCredentialStore& operator=(TimeBoxedCredentialStore&&) = delete;

    [[nodiscard]] std::optional<std::string> read(std::string_view service, std::string_view user) override;
    [[nodiscard]] bool write(std::string_view service, std::string_view user, std::string_view secret) override;
    bool remove(std::string_view service, std::string_view user) override;

private:
    struct Queue;
    /// Queues `run` for the store's thread (starting it when needed) and waits at most `limit_`
    /// for its answer; false when it did not come in time.
    bool run_time_boxed(std::function<bool()> run);

    std::shared_ptr<CredentialStore> inner_;
    std::shared_ptr<runtime::Clock> clock_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<Queue> queue_;
};

/// The store of a machine without a secret service: reads nothing, takes nothing.
class NoCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] std::optional<std::string> read(std::string_view, std::string_view) override { return std::nullopt; }
    [[nodiscard]] bool write(std::string_view, std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view, std::string_view) override { return false; }
};

}  // namespace tarvix_uploader_lib::platform
