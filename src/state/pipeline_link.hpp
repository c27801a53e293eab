#pragma once
/// How the shared state reaches the upload pipeline without depending on it. The state carries the
/// pipeline's context and worker handle as opaque shared pointers (the pipeline and the commands
/// use them with the pipeline's own headers), and reads the little it needs of the pipeline
/// through `PipelineLink`, which the pipeline implements.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tarvix_uploader_lib::pipeline {
class PipelineContext;
class UploadWorkerHandle;
}  // namespace tarvix_uploader_lib::pipeline

namespace tarvix_uploader_lib::state {

/// The exhausted daily upload quota as the watcher status shows it.
struct DailyQuotaNotice {
    /// The service's text about the exhausted quota.
    std::string message;
    /// When the quota resets, milliseconds since the Unix epoch.
    std::uint64_t reset_at_ms = 0;

    friend bool operator==(const DailyQuotaNotice&, const DailyQuotaNotice&) = default;
};

/// What the shared state asks of the pipeline. Every call is a short read, safe on any thread.
class PipelineLink {
public:
    virtual ~PipelineLink() = default;

    /// True when no upload is in progress; false also when that cannot be told.
    [[nodiscard]] virtual bool uploads_idle() const = 0;
    /// Jobs queued and not yet taken by the dispatcher.
    [[nodiscard]] virtual std::uint64_t queued_jobs() const = 0;
    /// The stored daily-quota record while `now_ms` is before its reset time, else none.
    [[nodiscard]] virtual std::optional<DailyQuotaNotice> daily_quota_active(std::uint64_t now_ms) const = 0;
    /// maxClaimedToons of the current cut-off policy (the cached one, else the built-in default).
    [[nodiscard]] virtual std::optional<std::uint32_t> policy_max_claimed_toons() const = 0;
    /// The error of the failing writes of outcomes to the ledger; none while they work.
    [[nodiscard]] virtual std::optional<std::string> ledger_write_error() const = 0;
};

}  // namespace tarvix_uploader_lib::state
