#pragma once
/// The cut-off policy the pipeline decides with: cached in memory and under "cutoff_policy" in the
/// settings file, fetched from the service when the cached one is six hours old (one fetch at a
/// time, with a back-off after failures), and taken over from service answers that carry one.
/// Whenever a policy is in hand the upload-rate limiter follows its rate, and a new version text
/// releases the replays an older policy skipped.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "policy.hpp"
#include "runtime/clock.hpp"
#include "runtime/sync.hpp"
#include "settings/key_value_store.hpp"

namespace tarvix_uploader_lib::pipeline {

class PipelineContext;

/// The settings-file key of the cached policy.
inline constexpr std::string_view kCutoffPolicyKey = "cutoff_policy";
/// A fetched policy is fresh this long.
inline constexpr std::int64_t kPolicyFreshSecs = 21'600;
/// How far a fetch time may lie ahead of the clock and still count (clocks of one machine that
/// disagree a little); beyond it the stored time is not believed and the policy is stale.
inline constexpr std::int64_t kPolicyClockSkewSecs = 300;

/// The back-off after failed fetches.
struct PolicyFetchState {
    std::uint32_t failures = 0;
    /// Seconds since the Unix epoch before which no fetch is tried; 0 for none.
    std::int64_t next_fetch_at = 0;
    friend bool operator==(const PolicyFetchState&, const PolicyFetchState&) = default;
};

class PolicyCache {
public:
    /// `store` reaches the one shared settings store; without it nothing is persisted.
    PolicyCache(std::optional<settings::StoreOpener> store, std::shared_ptr<runtime::Clock> clock,
                std::optional<policy::CutoffPolicy> cached);
    PolicyCache(const PolicyCache&) = delete;
    PolicyCache& operator=(const PolicyCache&) = delete;

    /// The cached policy, or the built-in default. Never fetches.
    [[nodiscard]] policy::CutoffPolicy current_policy() const;
    [[nodiscard]] std::optional<policy::CutoffPolicy> cached_policy() const;
    /// Replaces the cached policy, ends the back-off and persists the policy (failures ignored).
    void store_policy(const policy::CutoffPolicy& policy);
    /// Takes over a policy sent inside a service answer, stamped with the current time.
    void adopt_server_policy(policy::CutoffPolicy policy);
    [[nodiscard]] PolicyFetchState fetch_state() const;

    /// Whether a policy fetched at `last_fetched` (seconds) is still fresh at `now`.
    [[nodiscard]] static bool is_fresh(std::int64_t last_fetched, std::int64_t now);

private:
    friend policy::CutoffPolicy refresh_cutoff_policy(PipelineContext& ctx, std::stop_token stop);
    friend bool fetch_policy_if_provisional(PipelineContext& ctx, std::stop_token stop);
    /// The policy to use without fetching at `now`, or nothing when a fetch is due.
    [[nodiscard]] std::optional<policy::CutoffPolicy> without_fetch(std::int64_t now) const;
    /// Asks the service, with `refresh_lock_` held: the policy it sent (stored), or nothing (a
    /// failure or an answer without one, which backs off).
    [[nodiscard]] std::optional<policy::CutoffPolicy> fetch(PipelineContext& ctx, std::int64_t now,
                                                            std::stop_token stop);
    void back_off(std::int64_t now);

    std::optional<settings::StoreOpener> store_;
    std::shared_ptr<runtime::Clock> clock_;
    mutable std::mutex cached_mutex_;
    std::optional<policy::CutoffPolicy> cached_;
    runtime::Mutex refresh_lock_;
    mutable std::mutex fetch_mutex_;
    PolicyFetchState fetch_state_;
};

/// The cache at start-up, seeded with the settings file's policy when it holds a readable one.
[[nodiscard]] std::shared_ptr<PolicyCache> load_cached_policy(std::optional<settings::StoreOpener> store,
                                                              std::shared_ptr<runtime::Clock> clock);

/// The policy to decide with: the fresh cached one, else one fetched from the service (one caller
/// at a time), else the stale cached one or the built-in default. Applies the policy's upload rate
/// and version. Never fails; a stopped caller gets the policy at hand without waiting further.
[[nodiscard]] policy::CutoffPolicy refresh_cutoff_policy(PipelineContext& ctx, std::stop_token stop = {});

/// While the service has never given a policy (no cached one: every decision so far was the
/// built-in default's, and stays open), asks it now, past the fetch back-off, and takes up what it
/// sends as a refresh would, so that the replays the default skipped are judged again. Nothing is
/// asked once a policy is held. True when a policy of the service is held afterwards.
bool fetch_policy_if_provisional(PipelineContext& ctx, std::stop_token stop = {});

/// Takes over a policy a service answer carried: the limiter follows its rate, a new version text
/// releases older skips, and the cache keeps it (stamped with the current time).
void adopt_answer_policy(PipelineContext& ctx, const policy::CutoffPolicy& policy);

/// Rebuilds the upload limiter when the effective rate (1 to 600 a minute) changes.
void set_upload_rate(PipelineContext& ctx, std::uint32_t rate);

/// When the policy's version text is new, deletes the skips an older policy decided, hands their
/// files to the context's re-decision (they are judged again at once) and remembers the version.
void on_policy_version(PipelineContext& ctx, const policy::CutoffPolicy& policy);

}  // namespace tarvix_uploader_lib::pipeline
