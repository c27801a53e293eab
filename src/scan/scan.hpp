#pragma once
/// The folder scan: brings a list of replay files to their final decisions with as little work
/// per file as possible. Files the ledger knows unchanged are settled without being read; the rest
/// are pre-filtered in parallel chunks; the service is asked once which of the remaining files it
/// already has or refuses; every file settled so far is written in one transaction; only what is
/// left is queued for upload, behind new replays from the watcher. Progress goes out as
/// "scan-progress"; the scan can be cancelled between stages and while uploads are pending, and
/// stops queuing once the daily quota is reached.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "model/upload.hpp"
#include "pipeline/context.hpp"
#include "pipeline/worker.hpp"
#include "scan/prefilter.hpp"
#include "scan/replay_files.hpp"

namespace tarvix_uploader_lib::scan {

/// Payload of "scan-progress".
struct ScanProgressPayload {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t skipped = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t errors = 0;
    std::uint64_t scanned = 0;
    /// "scanning" or "uploading".
    std::string stage;
    friend bool operator==(const ScanProgressPayload&, const ScanProgressPayload&) = default;
};
[[nodiscard]] json::Value to_json(const ScanProgressPayload& p);

/// Payload of "scan-complete" and the answer of the upload_paths command.
struct ScanCompletePayload {
    std::uint64_t processed = 0;
    std::uint64_t total = 0;
    std::uint64_t duplicates = 0;
    std::uint64_t skipped = 0;
    std::uint64_t uploaded = 0;
    std::uint64_t errors = 0;
    bool quota_reached = false;
    std::uint64_t quota_deferred = 0;
    std::optional<std::uint64_t> quota_reset_at_ms;
    std::optional<std::string> quota_message;
    friend bool operator==(const ScanCompletePayload&, const ScanCompletePayload&) = default;
};
/// The absent quota keys are left out.
[[nodiscard]] json::Value to_json(const ScanCompletePayload& p);
/// The text form for logs: "ScanCompletePayload { processed: 3, ..., quota_message: None }".
[[nodiscard]] std::string to_string(const ScanCompletePayload& p);

/// Answer of the commands that start a background scan.
struct ScanStarted {
    std::uint64_t total_files = 0;
};
[[nodiscard]] json::Value to_json(const ScanStarted& s);

/// How a scan ended: cancelled, or completed with its final tally and the last counted result.
struct ScanOutcome {
    bool cancelled = false;
    ScanCompletePayload payload;
    std::optional<model::UploadResult> last_result;
};

/// The running scan's control, from the application state's scan slot: its cancellation (shared
/// with every job of the scan) and its quota flag, set by the pipeline when the daily quota stops
/// one of its jobs (before it cancels).
using ScanControl = state::ScanCancellation;

/// Tuning of one scan; the defaults are the program's.
struct ScanOptions {
    /// Files per pre-filter chunk (the scan's cancellation is looked at between chunks).
    std::size_t chunk_size = 64;
    /// Threads of the data-parallel pre-filter (0: the pool's size).
    std::size_t prefilter_threads = 0;
};

/// Runs one scan over `files` (oldest first). `task_stop` is the scan task's own token (the
/// program is shutting down); it ends the scan quietly as cancelled. Never fails.
[[nodiscard]] ScanOutcome run_scan(std::vector<ScanFile> files, const std::shared_ptr<pipeline::PipelineContext>& ctx,
                                   const pipeline::UploadWorkerHandle& worker, const ScanControl& control,
                                   std::stop_token task_stop = {}, const ScanOptions& options = {});

/// Queues one upload job per candidate on the normal queue; the replies in the same order.
[[nodiscard]] std::vector<pipeline::UploadReply> spawn_scan_uploads(std::vector<Candidate> candidates,
                                                                    const pipeline::UploadWorkerHandle& worker,
                                                                    const ScanControl& control);
[[nodiscard]] pipeline::UploadReply enqueue_scan_upload(Candidate candidate, const pipeline::UploadWorkerHandle& worker,
                                                        const ScanControl& control);

}  // namespace tarvix_uploader_lib::scan
