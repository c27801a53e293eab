#pragma once
/// The service's daily upload quota as the program holds it: once an upload answer says the
/// quota is used up, further uploads are deferred until the next UTC midnight, scans stop early,
/// and the dashboard and tray show the message and reset time. Held in memory only; every change
/// that shows is announced with "daily-quota-changed". Also the two activity helpers the
/// updater's idle test reads.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tarvix_uploader_lib::pipeline {

class PipelineContext;

/// An exhausted daily quota.
struct DailyQuota {
    /// The explanation shown to the user.
    std::string message;
    /// From this moment (milliseconds since the Unix epoch) the quota no longer applies.
    std::uint64_t reset_at_ms = 0;
    /// Replays were deferred: a scan is wanted once the quota has expired.
    bool rescan_on_reset = false;
    friend bool operator==(const DailyQuota&, const DailyQuota&) = default;
};

/// The quota state behind its own mutex, held only for one read-compare-replace step. The
/// context-level functions below wrap it and emit the event outside the lock.
class DailyQuotaState {
public:
    /// A copy while now_ms is before the reset time.
    [[nodiscard]] std::optional<DailyQuota> active(std::uint64_t now_ms) const;
    /// Stores the quota; `changed` tells whether anything visible changed. With the same reset
    /// time the rescan flag is only ever raised.
    struct SetResult {
        DailyQuota stored;
        bool changed = false;
    };
    SetResult set(std::string message, bool rescan_on_reset, std::uint64_t reset_at_ms);
    /// Takes the state out when its reset time has come.
    std::optional<DailyQuota> expire(std::uint64_t now_ms);
    /// Takes the state out; whether there was one.
    bool clear();

private:
    mutable std::mutex mutex_;
    std::optional<DailyQuota> quota_;
};

/// The next UTC midnight strictly after `now_ms`.
[[nodiscard]] std::uint64_t next_utc_midnight_ms(std::uint64_t now_ms);

[[nodiscard]] std::optional<DailyQuota> daily_quota_active(const PipelineContext& ctx, std::uint64_t now_ms);
/// daily_quota_active at the clock's current time.
[[nodiscard]] std::optional<DailyQuota> daily_quota_now(const PipelineContext& ctx);
DailyQuota daily_quota_set(PipelineContext& ctx, std::string message, bool rescan_on_reset,
                           std::uint64_t reset_at_ms);
/// daily_quota_set with the next UTC midnight as reset time.
DailyQuota daily_quota_set_until_reset(PipelineContext& ctx, std::string message, bool rescan_on_reset);
std::optional<DailyQuota> daily_quota_expire(PipelineContext& ctx, std::uint64_t now_ms);
bool daily_quota_clear(PipelineContext& ctx);

/// Records that the program just did work (the updater's quiet period starts again).
void stamp_activity(PipelineContext& ctx);
/// True when no replay is between its dedupe claim and its outcome.
[[nodiscard]] bool uploads_idle(const PipelineContext& ctx);

}  // namespace tarvix_uploader_lib::pipeline
