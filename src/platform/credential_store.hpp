#pragma once
/// The per-user secret store that keeps the install token when the desktop offers one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::platform {

/// What a store said when asked for a secret. Only `NoEntry` means that nothing is kept: the other
/// failures say that the store cannot tell now, and the secret may well be in it.
struct SecretLookup {
    enum class Answer {
        Found,     ///< the secret is in `secret`
        NoEntry,   ///< the store answered: nothing is kept under that name
        Locked,    ///< the entry is there but locked; unlocking it takes the user
        NotThere,  ///< no store answered (none runs, none yet, or it could not be reached)
        NoReply,   ///< a store was asked and gave no answer in time
        Failed,    ///< a store is there and answered the question with an error (see `error`)
    };
    Answer answer = Answer::NotThere;
    std::string secret;
    /// What the store said with a Failed answer, when it said anything; never holds the secret.
    std::string error;
    /// With a Failed answer: the store found the entry and failed to read its secret.
    bool holds_entry = false;

    [[nodiscard]] static SecretLookup found(std::string secret) { return {Answer::Found, std::move(secret), {}, false}; }
    [[nodiscard]] static SecretLookup with(Answer answer) { return {answer, {}, {}, false}; }
    [[nodiscard]] static SecretLookup failed(std::string error) { return {Answer::Failed, {}, std::move(error), false}; }
};

/// Secrets addressed by a service name and a user name. A write or removal that fails answers
/// `false`, and callers fall back to their own file; a lookup tells "nothing kept" apart from "cannot
/// tell now".
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    /// The stored secret, or why there is none. `stop` may cut a wait short (answered as NoReply).
    [[nodiscard]] virtual SecretLookup lookup(std::string_view service, std::string_view user,
                                              std::stop_token stop = {}) = 0;
    /// Stores (replaces) the secret; false when the store did not take it.
    [[nodiscard]] virtual bool write(std::string_view service, std::string_view user, std::string_view secret) = 0;
    /// Deletes the entry; false when it could not be deleted (a missing entry counts as deleted).
    virtual bool remove(std::string_view service, std::string_view user) = 0;
    /// Asks the desktop to show its prompt that unlocks a locked entry, and returns without waiting
    /// for the user: a later lookup finds the entry unlocked, or still locked.
    virtual void request_unlock(std::string_view service, std::string_view user) {
        (void)service;
        (void)user;
    }

    /// The desktop's Secret Service (time-boxed by `clock`, below) when a session bus is there,
    /// else a store that keeps nothing.
    [[nodiscard]] static std::unique_ptr<CredentialStore> create(
        std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
};

/// Gives each call of another store at most `limit` to answer: a Secret Service whose keyring is
/// locked waits on an unlock prompt for as long as the user leaves it open, one that is starting or
/// hung does not answer at all, and the token is looked up at start and saved while the
/// registration lock is held. The calls run one at a time, in order, on a thread of this store.
///
/// A write or removal that runs out of time counts as failed, so the caller takes its usual
/// fallback (the token file, or nothing to delete), and the call still completes later, in order
/// with the calls after it. A lookup that runs out of time, or whose caller stops waiting, answers
/// NoReply: the caller asks again later. While an abandoned call is still pending, later writes and
/// removals are queued behind it and fail at once, and lookups and unlock requests answer NoReply
/// or are dropped without being queued, so that asking again does not pile up calls.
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

    [[nodiscard]] SecretLookup lookup(std::string_view service, std::string_view user,
                                      std::stop_token stop = {}) override;
    [[nodiscard]] bool write(std::string_view service, std::string_view user, std::string_view secret) override;
    bool remove(std::string_view service, std::string_view user) override;
    /// Queued like the other calls, never waited for.
    void request_unlock(std::string_view service, std::string_view user) override;

private:
    struct Queue;
    /// How a call is handed to the store's thread.
    enum class Mode {
        Wait,         ///< queued, and waited for at most `limit_` (less when `stop` is requested)
        SkipStalled,  ///< as Wait, but not queued at all while an abandoned call is pending
        NoWait,       ///< queued unless an abandoned call is pending; never waited for
    };
    /// Queues `run` for the store's thread (starting it when needed) as `mode` says; true when its
    /// answer came in time and was true.
    bool run_time_boxed(std::function<bool()> run, Mode mode, std::stop_token stop = {});

    std::shared_ptr<CredentialStore> inner_;
    std::shared_ptr<runtime::Clock> clock_;
    std::chrono::milliseconds limit_;
    std::shared_ptr<Queue> queue_;
};

/// The store of a machine without a secret service: nothing answers, nothing is taken.
class NoCredentialStore final : public CredentialStore {
public:
    [[nodiscard]] SecretLookup lookup(std::string_view, std::string_view, std::stop_token = {}) override {
        return SecretLookup::with(SecretLookup::Answer::NotThere);
    }
    [[nodiscard]] bool write(std::string_view, std::string_view, std::string_view) override { return false; }
    bool remove(std::string_view, std::string_view) override { return false; }
};

}  // namespace tarvix_uploader_lib::platform
