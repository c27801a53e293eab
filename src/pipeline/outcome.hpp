#pragma once
/// The end of every way through the pipeline: the outcome becomes the `UploadResult` the job's
/// requester receives, the ledger row (listed in the history or not) and the events by which the
/// user interface learns that one replay is done.

#include <chrono>
#include <optional>
#include <string>

#include "model/upload.hpp"
#include "pipeline/context.hpp"

namespace tarvix_uploader_lib::pipeline {

/// True for the outcomes that need no further attempt (queued, duplicate, skipped, rejected,
/// forbidden, success, unreadable).
[[nodiscard]] bool is_settled(const model::UploadStatus& status);

/// Records one outcome: "upload-progress" complete (not for scan jobs), the ledger row,
/// "upload-success" and "replay-processed" as the outcome asks, and the activity stamp.
/// `attempted`: the status is the service's answer to an upload of this replay. Never fails.
model::UploadResult record_outcome(PipelineContext& ctx, const UploadJob& job, const ReplayFacts& facts,
                                   model::UploadStatus status, std::optional<std::string> skip_code,
                                   std::optional<std::chrono::sys_seconds> retry_at, bool attempted);

/// Notes how the latest write of outcomes to the ledger went (`error` none: it worked). When writes
/// start or stop failing, that is logged and "ledger-write-changed" is sent, so that the watcher
/// status shows it: outcomes that cannot be stored are lost at exit and their replays handled
/// again later.
void note_ledger_write(PipelineContext& ctx, std::optional<std::string> error);

/// The error of the failing ledger writes; none while they work.
[[nodiscard]] std::optional<std::string> ledger_write_error(const PipelineContext& ctx);

/// What a replay's outcome becomes when it cannot be stored: an Error naming the decided status
/// and the ledger's error. Never reported as uploaded, so every count and screen shows it failed.
[[nodiscard]] model::UploadStatus unsaved_outcome_status(const model::UploadStatus& decided, std::string_view error);

/// Ends a job whose file could not be read: "upload-error" (not for scan jobs), nothing written,
/// so the file is tried again the next time it is offered.
model::UploadResult report_outcome(PipelineContext& ctx, const UploadJob& job, const ReplayFacts& facts,
                                   std::string message);

/// The message of a scan job that its scan's cancellation answered.
inline constexpr std::string_view kScanCancelled = "Scan cancelled";

/// The status of a job its scan's cancellation ended: RateLimited without a message when the
/// daily quota stopped the scan, else Error "Scan cancelled".
[[nodiscard]] model::UploadStatus cancelled_status(const UploadJob& job);

/// The answer for a scan job dropped before it started, with its cancelled_status. Emits and
/// writes nothing.
[[nodiscard]] model::UploadResult cancelled_result(const UploadJob& job, const runtime::Clock& clock);

}  // namespace tarvix_uploader_lib::pipeline
