/*
 * Decides which cut-off policy the pipeline works with and carries its effects to the limiter and
 * the ledger. A refresh first looks at the policy in memory and at the back-off, and asks the
 * service only when neither settles the matter, one caller at a time under `refresh_lock_`.
 * Whatever the service sends goes to memory first and then to the settings store, while a failure
 * only postpones the next request. The policy and the back-off have a mutex each, held briefly and
 * not nested. The free functions then apply rate and version after `refresh_lock_` is released,
 * since that step may touch the ledger and hand back files.
 */
#include "pipeline/policy_cache.hpp"

#include <algorithm>
#include <exception>
#include <limits>

#include "logging.hpp"
#include "pipeline/context.hpp"
#include "util/time.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {

constexpr std::string_view kPolicyTarget = "tarvix_uploader_lib::policy";
constexpr std::string_view kPipelineTarget = "tarvix_uploader_lib::pipeline";
constexpr std::int64_t kBackoffBaseSecs = 300;
constexpr std::int64_t kBackoffCapSecs = 3600;
// Bounds the shift in `back_off`: 300 << 4 is 4800, already past the cap, so a higher exponent
// would add nothing and could in the end overflow.
constexpr std::uint32_t kBackoffMaxExponent = 4;
constexpr std::uint32_t kMaxUploadRate = 600;

std::int64_t now_secs(const runtime::Clock& clock) { return util::unix_seconds(clock.now()); }

/// What every policy in hand brings about: the limiter follows its rate, its version is noted.
void follow_policy(PipelineContext& ctx, const policy::CutoffPolicy& policy) {
    // A policy without a rate leaves the limiter at the rate it has.
    if (policy.uploadRatePerMinute) set_upload_rate(ctx, *policy.uploadRatePerMinute);
    on_policy_version(ctx, policy);
}

std::optional<policy::CutoffPolicy> read_stored(const std::optional<settings::StoreOpener>& store) {
    if (!store || !*store) return std::nullopt;
    try {
        auto opened = (*store)();
        if (!opened.ok()) return std::nullopt;
        const auto value = opened.value()->get(kCutoffPolicyKey);
        if (!value) return std::nullopt;
        policy::CutoffPolicy policy;
        policy::read_json(*value, policy);
        return policy;
    } catch (const std::exception&) {
        return std::nullopt;  // an unreadable stored policy counts as none
    }
}

}  // namespace

PolicyCache::PolicyCache(std::optional<settings::StoreOpener> store, std::shared_ptr<runtime::Clock> clock,
                         std::optional<policy::CutoffPolicy> cached)
    : store_(std::move(store)), clock_(std::move(clock)), cached_(std::move(cached)) {}

std::shared_ptr<PolicyCache> load_cached_policy(std::optional<settings::StoreOpener> store,
                                                std::shared_ptr<runtime::Clock> clock) {
    // Read before `store` is moved into the cache; the other way round the opener would already be
    // gone.
    auto cached = read_stored(store);
    return std::make_shared<PolicyCache>(std::move(store), std::move(clock), std::move(cached));
}

policy::CutoffPolicy PolicyCache::current_policy() const {
    std::lock_guard lock(cached_mutex_);
    // The default is handed out but not put into `cached_`, so an empty `cached_policy()` keeps
    // meaning that no policy has been received or loaded.
    return cached_ ? *cached_ : policy::default_cutoff_policy();
}

std::optional<policy::CutoffPolicy> PolicyCache::cached_policy() const {
    std::lock_guard lock(cached_mutex_);
    return cached_;
}

PolicyFetchState PolicyCache::fetch_state() const {
    std::lock_guard lock(fetch_mutex_);
    return fetch_state_;
}

void PolicyCache::store_policy(const policy::CutoffPolicy& policy) {
    {
        std::lock_guard lock(cached_mutex_);
        cached_ = policy;
    }
    {
        std::lock_guard lock(fetch_mutex_);
        fetch_state_ = PolicyFetchState{};
    }
    // From here on no mutex of the cache is held, so slow file access does not block readers, who
    // already see the new policy.
    if (!store_ || !*store_) return;
    try {
        auto opened = (*store_)();
        if (!opened.ok()) return;
        // Through the one shared store of the file: the settings service's keys stay as they are.
        (void)opened.value()->update([&](json::Object& o) { o.set(std::string(kCutoffPolicyKey), policy::to_json(policy)); });
    } catch (const std::exception&) {
        // Persisting is best effort; the policy in memory stays.
    }
}

void PolicyCache::adopt_server_policy(policy::CutoffPolicy policy) {
    // Replaces whatever time the answer carried; without a current stamp `is_fresh` could reject
    // the policy and the next refresh would fetch again.
    policy.lastFetchedTimestamp = now_secs(*clock_);
    logging::info(kPolicyTarget, "Adopted cutoff policy from server rejection: min={}", policy.minMajorPatch);
    store_policy(policy);
}

bool PolicyCache::is_fresh(std::int64_t last_fetched, std::int64_t now) {
    // Zero or less means no fetch time is known, which is never fresh.
    if (last_fetched < 1) return false;
    // With `now` at 100000, a fetch at 78401 has age 21599 and is fresh, one at 78400 has age
    // 21600 and is stale. A fetch at 100300 lies 300 s ahead and still counts, one at 100301 does
    // not.
    const std::int64_t age = now - last_fetched;
    return age < kPolicyFreshSecs && age >= -kPolicyClockSkewSecs;
}

std::optional<policy::CutoffPolicy> PolicyCache::without_fetch(std::int64_t now) const {
    auto copy = cached_policy();
    if (copy && is_fresh(copy->lastFetchedTimestamp, now)) return copy;
    std::int64_t next_fetch_at = 0;
    {
        std::lock_guard lock(fetch_mutex_);
        next_fetch_at = fetch_state_.next_fetch_at;
    }
    // During the back-off a stale policy is better than none, and the default stands in when there
    // is no copy. At exactly `next_fetch_at` the fetch is due again.
    if (next_fetch_at > now) return copy ? std::move(copy) : policy::default_cutoff_policy();
    return std::nullopt;
}

void PolicyCache::back_off(std::int64_t now) {
    std::lock_guard lock(fetch_mutex_);
    // The count stays at its maximum, since wrapping to zero would start the delays over at 300 s.
    if (fetch_state_.failures != std::numeric_limits<std::uint32_t>::max()) ++fetch_state_.failures;
    const std::uint32_t exponent = std::min(fetch_state_.failures - 1, kBackoffMaxExponent);
    // Successive failures wait 300, 600, 1200 and 2400 s; the fifth gives 4800, cut to 3600, and
    // so do all later ones.
    const std::int64_t delay = std::min(kBackoffBaseSecs << exponent, kBackoffCapSecs);
    fetch_state_.next_fetch_at = now + delay;
}

std::optional<policy::CutoffPolicy> PolicyCache::fetch(PipelineContext& ctx, std::int64_t now, std::stop_token stop) {
    auto fetched = ctx.api->fetch_cutoff_policy(stop);
    if (fetched.ok() && fetched.value()) {
        policy::CutoffPolicy policy = *fetched.value();
        // `now` was taken before the request, so the time spent waiting for the answer counts
        // towards the policy's age.
        policy.lastFetchedTimestamp = now;
        store_policy(policy);
        return policy;
    }
    // A request cut short by the caller's end says nothing about the service: no warning, no back-off.
    if (stop.stop_requested()) return std::nullopt;
    // An answer that arrived without a policy backs off too, but logs no warning.
    if (!fetched.ok()) logging::warn(kPolicyTarget, "Could not fetch cutoff policy: {}", fetched.error());
    back_off(now);
    return std::nullopt;
}

policy::CutoffPolicy refresh_cutoff_policy(PipelineContext& ctx, std::stop_token stop) {
    PolicyCache& cache = *ctx.policy_cache;
    // The common case ends here without `refresh_lock_`, so callers with a fresh policy do not
    // queue behind a running fetch.
    std::optional<policy::CutoffPolicy> result = cache.without_fetch(now_secs(ctx.clock));
    if (!result) {
        auto guard = cache.refresh_lock_.lock(stop);
        // Read again because the wait for the lock may have been long.
        const std::int64_t now = now_secs(ctx.clock);
        // Callers that waited behind a fetch find its policy or its back-off here.
        result = cache.without_fetch(now);
        if (!result && !guard) result = cache.current_policy();  // stopped while waiting: no fetch
        if (!result) {
            auto stale = cache.cached_policy();
            result = cache.fetch(ctx, now, stop);
            if (!result) result = stale ? std::move(*stale) : policy::default_cutoff_policy();
        }
    }
    // Runs for cached policies as well; both steps return early when rate and version are
    // unchanged.
    follow_policy(ctx, *result);
    return std::move(*result);
}

bool fetch_policy_if_provisional(PipelineContext& ctx, std::stop_token stop) {
    PolicyCache& cache = *ctx.policy_cache;
    // Asks `cached_policy()` rather than `without_fetch`, which would answer with the default
    // during a back-off and so prevent the request.
    if (cache.cached_policy()) return true;
    std::optional<policy::CutoffPolicy> fetched;
    {
        auto guard = cache.refresh_lock_.lock(stop);
        if (!guard) return false;
        // A refresh that held the lock may have brought one meanwhile.
        if (cache.cached_policy()) return true;
        fetched = cache.fetch(ctx, now_secs(ctx.clock), stop);
    }
    if (!fetched) return false;
    follow_policy(ctx, *fetched);
    return true;
}

void adopt_answer_policy(PipelineContext& ctx, const policy::CutoffPolicy& policy) {
    follow_policy(ctx, policy);
    // Storing also clears the back-off, just as a successful fetch does.
    ctx.policy_cache->adopt_server_policy(policy);
}

void set_upload_rate(PipelineContext& ctx, std::uint32_t rate) {
    const std::uint32_t effective = std::clamp<std::uint32_t>(rate, 1, kMaxUploadRate);
    // A new limiter starts with its full allowance, so rebuilding it for an unchanged rate would
    // grant another burst. The exchange also lets just one of several callers bringing the same
    // new rate build it. A rate of 0 counts as 1 here, 900 as 600.
    if (ctx.upload_rate.exchange(effective) == effective) return;
    auto limiter = std::make_shared<RateLimiter>(ctx.runtime.shared_clock(), effective);
    std::lock_guard lock(ctx.upload_limiter_mutex);
    ctx.upload_limiter = std::move(limiter);
}

void on_policy_version(PipelineContext& ctx, const policy::CutoffPolicy& policy) {
    const std::string version = policy::policy_version(policy);
    std::vector<std::string> released;
    {
        // Held from the comparison until the version is noted, so that callers arriving together
        // with the same new version purge once.
        std::lock_guard lock(ctx.last_policy_version_mutex);
        if (ctx.last_policy_version == version) return;
        auto purged = ctx.ledger->purge_policy_skips(version);
        if (!purged.ok()) {
            logging::error(kPipelineTarget, "Failed to re-evaluate skips for policy {}: {}", version, purged.error());
            // The version stays unnoted, so the next policy in hand tries the purge again.
            return;
        }
        released = std::move(purged).value();
        if (!released.empty()) {
            logging::info(kPipelineTarget, "Cutoff policy changed ({}); {} skipped replays will be re-evaluated",
                          version, released.size());
            ctx.emit("history-changed", json::Value());
        }
        (void)ctx.ledger->meta_set("last_policy_version", version);
        ctx.last_policy_version = version;
    }
    // Judged again now, without it they would wait for the next scan of their folder. Outside the
    // lock: handing them back looks at each file, and every upload asks for that lock.
    if (!released.empty()) ctx.redecide(std::move(released));
}

}  // namespace tarvix_uploader_lib::pipeline
