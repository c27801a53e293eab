/*
 * Keeps at most one quota record and answers whether it still applies at a given moment. The
 * state's methods each do their whole step under one lock and hand back copies. The context
 * functions call them and emit only after the lock is released, so a listener that asks for the
 * quota again cannot deadlock. Reading hides a record whose reset time has come but leaves it
 * stored, so that expire can still hand it out with its rescan flag.
 */
#include "pipeline/daily_quota.hpp"

#include "pipeline/context.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {
constexpr std::uint64_t kDayMs = 86'400'000;
constexpr std::string_view kChanged = "daily-quota-changed";
}  // namespace

std::optional<DailyQuota> DailyQuotaState::active(std::uint64_t now_ms) const {
    std::lock_guard lock(mutex_);
    if (quota_ && now_ms < quota_->reset_at_ms) return quota_;
    return std::nullopt;
}

DailyQuotaState::SetResult DailyQuotaState::set(std::string message, bool rescan_on_reset,
                                                std::uint64_t reset_at_ms) {
    std::lock_guard lock(mutex_);
    SetResult out;
    // A new reset time starts a new record: the old rescan flag is not carried over, and the
    // result counts as changed even if the message is the same.
    if (!quota_ || quota_->reset_at_ms != reset_at_ms) {
        out.stored = DailyQuota{std::move(message), reset_at_ms, rescan_on_reset};
        out.changed = true;
    } else {
        // With the flag stored as true, a call with false and the same message gives rescan true
        // and changed false, so no event follows.
        const bool rescan = rescan_on_reset || quota_->rescan_on_reset;
        // The message must be compared here, because the next line moves it away.
        out.changed = rescan != quota_->rescan_on_reset || message != quota_->message;
        out.stored = DailyQuota{std::move(message), reset_at_ms, rescan};
    }
    quota_ = out.stored;
    return out;
}

std::optional<DailyQuota> DailyQuotaState::expire(std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    if (!quota_ || now_ms < quota_->reset_at_ms) return std::nullopt;
    // Reading and emptying happen under the same lock, so of several callers just one receives the
    // expired record.
    return std::exchange(quota_, std::nullopt);
}

bool DailyQuotaState::clear() {
    std::lock_guard lock(mutex_);
    return std::exchange(quota_, std::nullopt).has_value();
}

// Integer division drops the time of day: 86'399'999 gives 86'400'000, while 86'400'000, itself a
// midnight, gives 172'800'000.
std::uint64_t next_utc_midnight_ms(std::uint64_t now_ms) { return (now_ms / kDayMs + 1) * kDayMs; }

std::optional<DailyQuota> daily_quota_active(const PipelineContext& ctx, std::uint64_t now_ms) {
    return ctx.daily_quota.active(now_ms);
}

std::optional<DailyQuota> daily_quota_now(const PipelineContext& ctx) {
    return daily_quota_active(ctx, ctx.clock.now_ms());
}

DailyQuota daily_quota_set(PipelineContext& ctx, std::string message, bool rescan_on_reset,
                           std::uint64_t reset_at_ms) {
    auto result = ctx.daily_quota.set(std::move(message), rescan_on_reset, reset_at_ms);
    // Each replay deferred while the quota lasts sets it again; without this test every one of
    // them would send an event.
    if (result.changed) ctx.emit(kChanged, json::Value());
    return std::move(result.stored);
}

DailyQuota daily_quota_set_until_reset(PipelineContext& ctx, std::string message, bool rescan_on_reset) {
    return daily_quota_set(ctx, std::move(message), rescan_on_reset, next_utc_midnight_ms(ctx.clock.now_ms()));
}

std::optional<DailyQuota> daily_quota_expire(PipelineContext& ctx, std::uint64_t now_ms) {
    auto removed = ctx.daily_quota.expire(now_ms);
    if (removed) ctx.emit(kChanged, json::Value());
    return removed;
}

bool daily_quota_clear(PipelineContext& ctx) {
    const bool was = ctx.daily_quota.clear();
    if (was) ctx.emit(kChanged, json::Value());
    return was;
}

void stamp_activity(PipelineContext& ctx) { ctx.activity_clock->store(ctx.clock.now_ms()); }

bool uploads_idle(const PipelineContext& ctx) {
    std::lock_guard lock(ctx.in_flight_mutex);
    return ctx.in_flight.empty();
}

}  // namespace tarvix_uploader_lib::pipeline
