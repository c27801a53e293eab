#include "pipeline/worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "logging.hpp"
#include "pipeline/outcome.hpp"
#include "pipeline/pipeline.hpp"
#include "runtime/sync.hpp"

namespace tarvix_uploader_lib::pipeline {

namespace detail {

/// A queued job with the sending end of its reply.
struct QueuedJob {
    UploadJob job;
    UploadReplySender reply;
};

/// The two queues and the count of unanswered jobs, shared by the handle copies and the
/// dispatcher.
struct WorkerQueues {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::deque<QueuedJob> priority;
    std::deque<QueuedJob> normal;
    /// No more jobs are taken (every handle is gone, or the dispatcher ended).
    bool closed = false;
    std::atomic<std::uint64_t> pending{0};

    /// False (the job handed back) when closed.
    bool push(QueuedJob& element, bool to_priority) {
        {
            std::lock_guard lock(mutex);
            if (closed) return false;
            (to_priority ? priority : normal).push_back(std::move(element));
        }
        ready.notify_one();
        return true;
    }

    /// The next job, priority first; nothing once closed and drained, or when stopped.
    std::optional<QueuedJob> pop(const std::stop_token& stop) {
        std::unique_lock lock(mutex);
        ready.wait(lock, stop, [&] { return !priority.empty() || !normal.empty() || closed; });
        if (stop.stop_requested()) return std::nullopt;
        auto& queue = !priority.empty() ? priority : normal;
        if (queue.empty()) return std::nullopt;
        std::optional<QueuedJob> out(std::move(queue.front()));
        queue.pop_front();
        return out;
    }

    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        ready.notify_all();
    }

    /// Closes and drops every queued job: their requesters see the worker gone.
    void close_and_drop() {
        std::deque<QueuedJob> dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            dropped.swap(priority);
            for (auto& e : normal) dropped.push_back(std::move(e));
            normal.clear();
        }
        pending.fetch_sub(dropped.size());
        ready.notify_all();
    }
};

}  // namespace detail

struct UploadWorkerHandle::Closer {
    explicit Closer(std::shared_ptr<detail::WorkerQueues> q) : queues(std::move(q)) {}
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() { queues->close(); }
    std::shared_ptr<detail::WorkerQueues> queues;
};

namespace {

constexpr std::string_view kLogTarget = "tarvix_uploader_lib::pipeline";
/// How long a job whose thread could not be had waits before the next try.
constexpr std::chrono::seconds kThreadRetryDelay{1};

/// What one running job holds until it has answered. Released by the task once its reply is
/// sent; a task that never ran (the runtime was shutting down) releases it when dropped.
struct RunningJob {
    detail::QueuedJob element;
    std::optional<runtime::Semaphore::Permit> permit;
    std::shared_ptr<detail::WorkerQueues> queues;
    /// Keeps the semaphore alive until the permit is back.
    std::shared_ptr<runtime::Semaphore> semaphore;
    bool released = false;

    void release() {
        if (released) return;
        released = true;
        element.reply = UploadReplySender();  // an unanswered reply closes before the count drops
        permit.reset();
        if (queues) queues->pending.fetch_sub(1);
    }
    ~RunningJob() { release(); }
};

/// Starts the task of one job; false (logged) when no thread can be had for it.
bool start_job(const std::shared_ptr<PipelineContext>& ctx, const std::shared_ptr<RunningJob>& running) {
    try {
        ctx->runtime.spawn("upload-job", [ctx, running](std::stop_token job_stop) {
            // Whatever happens, the permit and the pending share come back when the task ends.
            struct Release {
                RunningJob& r;
                ~Release() { r.release(); }
            } release{*running};
            auto result = process_replay(std::move(running->element.job), ctx, job_stop);
            if (result) running->element.reply.send(std::move(*result));
        });
        return true;
    } catch (const std::exception& e) {
        logging::error(kLogTarget, "Could not start the upload of {}; trying again in {} s: {}",
                       running->element.job.path.string(), kThreadRetryDelay.count(), e.what());
        return false;
    }
}

void run_upload_dispatcher(const std::shared_ptr<PipelineContext>& ctx,
                           const std::shared_ptr<detail::WorkerQueues>& queues,
                           const std::shared_ptr<runtime::Semaphore>& permits, const std::stop_token& stop) {
    while (auto element = queues->pop(stop)) {
        if (element->job.scan_cancelled()) {
            // A cancelled scan's queued jobs are answered in queue order without a permit.
            element->reply.send(cancelled_result(element->job, ctx->clock));
            queues->pending.fetch_sub(1);
            continue;
        }
        auto permit = permits->acquire(stop);
        if (!permit) {
            queues->pending.fetch_sub(1);
            break;
        }
        auto running = std::make_shared<RunningJob>();
        running->element = std::move(*element);
        running->permit = std::move(permit);
        running->queues = queues;
        running->semaphore = permits;
        // A job whose thread cannot be had (the system's threads ran out) keeps its place and
        // its permit and is tried again: the dispatcher must outlive the shortage, or no upload
        // would ever run again this session.
        while (!start_job(ctx, running)) {
            if (!ctx->clock.sleep_for(kThreadRetryDelay, stop)) break;
        }
        if (stop.stop_requested()) break;
    }
    queues->close_and_drop();
}

}  // namespace

std::uint64_t UploadWorkerHandle::pending() const { return queues_ ? queues_->pending.load() : 0; }

std::uint64_t UploadWorkerHandle::queued() const {
    if (!queues_) return 0;
    std::lock_guard lock(queues_->mutex);
    return queues_->priority.size() + queues_->normal.size();
}

UploadWorkerHandle start_upload_worker(std::shared_ptr<PipelineContext> ctx, std::size_t job_limit) {
    UploadWorkerHandle handle;
    handle.queues_ = std::make_shared<detail::WorkerQueues>();
    handle.closer_ = std::make_shared<UploadWorkerHandle::Closer>(handle.queues_);
    auto permits = std::make_shared<runtime::Semaphore>(std::max<std::size_t>(job_limit, 1));
    auto queues = handle.queues_;
    auto started = ctx->runtime.spawn("upload-dispatcher", [ctx, queues, permits](std::stop_token stop) {
        run_upload_dispatcher(ctx, queues, permits, stop);
    });
    // A runtime that is already shutting down starts nothing: the queues are closed at once.
    if (started.finished()) queues->close_and_drop();
    return handle;
}

UploadReply enqueue_upload(const UploadWorkerHandle& handle, UploadJob job, bool priority) {
    auto [sender, receiver] = make_one_shot<model::UploadResult>();
    if (!handle.queues_) return std::move(receiver);
    handle.queues_->pending.fetch_add(1);
    detail::QueuedJob element{std::move(job), std::move(sender)};
    if (!handle.queues_->push(element, priority)) {
        handle.queues_->pending.fetch_sub(1);  // the element (and its reply sender) is dropped here
    }
    return std::move(receiver);
}

}  // namespace tarvix_uploader_lib::pipeline
