#pragma once
/// The pipeline's part of the retry loop: one pass queues the uploads whose retry time has come.
/// The application core's loop decides when a pass runs (quota, blocked installation, updates);
/// this hook does the queuing, the claim of each row once its job has answered, and the
/// cancellation of rows whose file is gone.

#include <chrono>
#include <cstddef>
#include <vector>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/context.hpp"
#include "pipeline/worker.hpp"

namespace tarvix_uploader_lib::pipeline {

/// The file a stored retry path names. Rows written by older versions may hold the path's key
/// (lower-cased, backslashes) instead of the path: such a text is looked up component by
/// component, comparing each name's key, so the row is not mistaken for a deleted file.
[[nodiscard]] std::optional<std::filesystem::path> resolve_retry_path(std::string_view stored);

/// One pass: for each due row (at most 64, longest due first) whose file exists, queues a job on
/// the normal queue and, once it answered, claims the row (moving its next attempt on when it is
/// still due); a row whose file is gone has its retry cancelled. Returns the tasks that wait for
/// the queued jobs and claim their rows (nobody needs to wait for them); a ledger error ends the
/// pass with none.
std::vector<runtime::TaskHandle> requeue_due_retries(const std::shared_ptr<PipelineContext>& ctx, const UploadWorkerHandle& worker,
                                std::chrono::sys_seconds now);

/// Queues a job on the normal queue for each stored path that still names a file (looked up as
/// resolve_retry_path does), so that replays whose decisions a new policy released are judged
/// again now; nobody waits for the answers, which the jobs record themselves.
void requeue_released_replays(const UploadWorkerHandle& worker, const std::vector<std::string>& file_paths);

}  // namespace tarvix_uploader_lib::pipeline
