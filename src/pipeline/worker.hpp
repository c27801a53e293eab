#pragma once
/// The one upload worker of the program: a dispatcher task takes jobs from two unbounded queues,
/// the priority queue first, and runs each through `process_replay` in a task of its own, a few
/// at a time. Replays the user waits for (new replays from the watcher, single-file uploads) go on
/// the priority queue; bulk work (scan jobs, due retries) on the normal one, so a fresh replay
/// waits behind no more than the running jobs and the one job the dispatcher holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "pipeline/context.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace detail {
struct WorkerQueues;
}

/// How the watcher, the commands, the retry loop and the scan hand jobs to the worker. Copies
/// share the queues; the queues close when the last copy is dropped (jobs already queued still
/// run). Kept in the application state for the life of the program.
class UploadWorkerHandle {
public:
    UploadWorkerHandle() = default;

    /// Jobs queued or running and not yet answered; non-zero means uploads are active.
    [[nodiscard]] std::uint64_t pending() const;
    /// Jobs waiting in the queues, not yet taken by the dispatcher.
    [[nodiscard]] std::uint64_t queued() const;
    [[nodiscard]] bool valid() const { return queues_ != nullptr; }

private:
    friend UploadWorkerHandle start_upload_worker(std::shared_ptr<PipelineContext> ctx, std::size_t job_limit);
    friend UploadReply enqueue_upload(const UploadWorkerHandle& handle, UploadJob job, bool priority);
    struct Closer;

    std::shared_ptr<detail::WorkerQueues> queues_;
    std::shared_ptr<Closer> closer_;
};

/// Starts the dispatcher on the context's runtime with `job_limit` jobs at a time (0 counts as 1).
[[nodiscard]] UploadWorkerHandle start_upload_worker(std::shared_ptr<PipelineContext> ctx, std::size_t job_limit);

/// Queues one job and returns its reply, without waiting. When the worker has stopped, the job is
/// dropped at once and the reply ends without a value (callers say "Upload worker stopped").
[[nodiscard]] UploadReply enqueue_upload(const UploadWorkerHandle& handle, UploadJob job, bool priority);

/// The text callers give when a reply ends without a value.
inline constexpr std::string_view kWorkerStopped = "Upload worker stopped";

}  // namespace tarvix_uploader_lib::pipeline
