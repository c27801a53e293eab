/*
 * Turns the status a job ended with into its result, its ledger row and its events. The recording
 * path builds the result first, decides whether a row is due, writes it, and only then announces
 * the outcome, because a failed write changes the result into an error. Each write also updates
 * the shared ledger error, which has its own mutex and announces only changes. The unreadable-file
 * and cancellation paths build a result without touching the ledger.
 */
#include "pipeline/outcome.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "util/random.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::pipeline";

using model::SkipReason;
using model::UploadStatusKind;

// A result that cannot be converted yields a default JSON value, so the event is still sent and
// the exception does not end the job.
json::Value result_json(const model::UploadResult& result) {
    try {
        return model::to_json(result);
    } catch (const std::exception&) {
        return json::Value();
    }
}

}  // namespace

bool is_settled(const model::UploadStatus& status) {
    return ledger::is_settled_status(ledger::status_to_columns(status).status);
}

model::UploadResult record_outcome(PipelineContext& ctx, const UploadJob& job, const ReplayFacts& facts,
                                   model::UploadStatus status, std::optional<std::string> skip_code,
                                   std::optional<std::chrono::sys_seconds> retry_at, bool attempted) {
    const bool scan_job = job.is_scan_job();
    // Built while the status is intact: it is moved into the ledger record further down, and from
    // then on the kind must be read from the result.
    model::UploadResult result = build_upload_result(ctx, facts, status, scan_job);
    if (!scan_job) emit_upload_progress(false, ctx, facts, kStageComplete, 100);
    if (status.kind() == UploadStatusKind::InFlight) return result;

    bool listed = true;
    if (job.scan_cancelled()) {
        // After a cancellation only what the service settled in answer to an upload is kept.
        if (!attempted || !is_settled(status)) return result;
    } else if (!attempted && scan_job && status.kind() == UploadStatusKind::Duplicate) {
        // A duplicate that a scan finds without uploading still gets its row, but stays out of the
        // history and sends no "replay-processed".
        listed = false;
    }

    ledger::LedgerRecord record;
    record.uid = facts.id;
    record.file_name = facts.file_name;
    record.file_hash = facts.file_hash;
    record.fingerprint = facts.fingerprint;
    record.map_name = facts.map_name;
    record.game_type = facts.game_type;
    record.major_patch = facts.major_patch;
    record.player_hero = facts.player_hero;
    record.game_length_secs = facts.game_length_secs;
    record.player_winner = facts.player_winner;
    const auto reason = status.skip_reason();
    // Only a skip that hangs on the policy carries the policy's version; the parser version below
    // is limited in the same way to outcomes that the parser decided.
    if (reason && model::skip_depends_on_policy(*reason)) record.policy_version = facts.policy_version;
    if (status.kind() == UploadStatusKind::Unreadable || (reason && model::skip_depends_on_parser(*reason))) {
        record.parser_version = PARSER_VERSION;
    }
    record.status = std::move(status);
    record.skip_code = std::move(skip_code);
    // Always the real path: the ledger's retry loop uploads it again from here.
    record.file_path = util::utf8_lossy(job.path.native());
    record.updated_at = result.uploaded_at;
    record.batch_mode = scan_job;
    record.listed = listed;
    record.retry_at = retry_at;

    auto written = ctx.ledger->record(record, facts.known_file);
    // Runs before the write is checked, so a failed write counts as activity too. Only a duplicate
    // found without an upload leaves the quiet period running.
    if (attempted || result.tarvix_status.kind() != UploadStatusKind::Duplicate) stamp_activity(ctx);
    if (!written.ok()) {
        // Not stored, so not settled: the replay is handled again later, and until then it is a
        // failure wherever it shows (the requester, a scan's counts, the failed list), never an
        // upload or a skip that the history would not hold.
        logging::error(kLogTarget, "Failed to record {}: {}", facts.file_name, written.error());
        note_ledger_write(ctx, written.error());
        // Must precede the emit, so that the event and the returned result both carry the error.
        result.tarvix_status = unsaved_outcome_status(result.tarvix_status, written.error());
        // Sent for scan jobs as well, unlike the error event of report_outcome.
        ctx.emit("upload-error", result_json(result));
        return result;
    }
    note_ledger_write(ctx, std::nullopt);
    // A scan job never sends this event; its listed outcomes show through "replay-processed"
    // alone.
    if (!scan_job && (written.value() || attempted)) ctx.emit("upload-success", result_json(result));
    if (listed) ctx.emit("replay-processed", result_json(result));
    return result;
}

void note_ledger_write(PipelineContext& ctx, std::optional<std::string> error) {
    {
        std::lock_guard lock(ctx.ledger_write_mutex);
        // Repeated identical outcomes stop here: three failures with the same text give one log
        // line and one event, and a success with no error noted gives none. A different error text
        // counts as a change.
        if (ctx.ledger_write_error == error) return;
        // Copied, not moved, since the parameter is still read after the lock is released. Logging
        // and emitting happen outside it, so a listener may call ledger_write_error.
        ctx.ledger_write_error = error;
    }
    if (error) {
        logging::error(kLogTarget, "Replay outcomes cannot be saved in the ledger: {}", *error);
    } else {
        logging::info(kLogTarget, "Replay outcomes are saved in the ledger again");
    }
    ctx.emit(state::kLedgerWriteChanged, json::Value());
}

std::optional<std::string> ledger_write_error(const PipelineContext& ctx) {
    std::lock_guard lock(ctx.ledger_write_mutex);
    return ctx.ledger_write_error;
}

model::UploadStatus unsaved_outcome_status(const model::UploadStatus& decided, std::string_view error) {
    return model::UploadStatus::error(
        fmt::format("Outcome not saved ({}): {}", ledger::status_to_columns(decided).status, error));
}

model::UploadResult report_outcome(PipelineContext& ctx, const UploadJob& job, const ReplayFacts& facts,
                                   std::string message) {
    const bool scan_job = job.is_scan_job();
    model::UploadResult result = build_upload_result(ctx, facts, model::UploadStatus::error(std::move(message)), scan_job);
    if (!scan_job) {
        emit_upload_progress(false, ctx, facts, kStageComplete, 100);
        ctx.emit("upload-error", result_json(result));
    }
    return result;
}

model::UploadStatus cancelled_status(const UploadJob& job) {
    // A job without a scan fails the first test and takes the error branch, so the scan is never
    // read when absent.
    return job.scan && job.scan->quota_reached() ? model::UploadStatus::rate_limited("")
                                                 : model::UploadStatus::error(std::string(kScanCancelled));
}

// Works from the job alone, as no facts were gathered for it: the id is new, and hash and
// fingerprint are filled only if the scan's candidate brought them.
model::UploadResult cancelled_result(const UploadJob& job, const runtime::Clock& clock) {
    model::UploadResult r;
    r.tarvix_status = cancelled_status(job);
    r.id = util::uuid_v4_string();
    r.file_name = file_name_of(job.path);
    if (job.candidate) {
        r.file_hash = job.candidate->file_hash;
        // An empty fingerprint is left unset, so that it cannot pass for a real key.
        if (job.candidate->summary && !job.candidate->summary->fingerprint.empty()) {
            r.fingerprint = job.candidate->summary->fingerprint;
        }
    }
    r.uploaded_at = clock.now();
    r.batch_mode = job.is_scan_job();
    return r;
}

}  // namespace tarvix_uploader_lib::pipeline
