#pragma once
/// The program's task runtime: thread-based, every wait cancellable, every timer on the injected
/// Clock. Everything that runs in the background (command bodies, loops, uploads, watcher
/// hand-offs) is spawned here; blocking work (ledger calls, hashing, parsing, directory walks) runs
/// on the bounded blocking pool. Shutdown cancels and joins every task: no thread outlives it.
///
/// Cancellation is std::stop_token / std::stop_source throughout (`CancellationToken`,
/// `CancellationSource`). Waits return false / std::nullopt when cut short by cancellation.
///
/// Everything a task touches (channels, watches, the clock...) must outlive the Runtime, or the
/// Runtime must be shut down first: declare the Runtime after the objects its tasks use. A task
/// that ignores its token (or a pooled job that never returns) holds up shutdown.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::runtime {

using CancellationToken = std::stop_token;
using CancellationSource = std::stop_source;

/// A spawned task as seen by whoever started it. Dropping the handle does not stop the task (the
/// runtime still owns and joins its thread); `cancel` asks it to stop, `wait` waits for its end.
class TaskHandle {
public:
    TaskHandle() = default;
    /// Requests stop of this task only.
    void cancel();
    /// Waits until the task returned; false when `stop` was requested first. True at once for a
    /// task that has ended, whatever `stop` says, and for an invalid (default) handle.
    bool wait(CancellationToken stop = {}) const;
    /// True once the body has returned (and what it captured is destroyed).
    [[nodiscard]] bool finished() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

    struct State;  // shared with the runtime; defined in runtime.cpp
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

namespace detail {

/// Set once a pooled job has run or been dropped; lets a result's wait be cut short, which a
/// std::future alone cannot do.
class Completion {
public:
    void set();
    /// True when set; false when `stop` was requested first.
    bool wait(const std::stop_token& stop);

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    bool done_ = false;
};

/// A job as the blocking pool holds it. Running it fulfils the future; destroying it, run or not,
/// sets the completion, so a job dropped at shutdown leaves a broken promise and wakes its waiter.
template <class T>
class PooledJob {
public:
    PooledJob(std::packaged_task<T()> task, std::shared_ptr<Completion> completion)
        : task_(std::move(task)), completion_(std::move(completion)) {}
    ~PooledJob() {
        task_ = std::packaged_task<T()>{};  // breaks the promise when the job never ran
        completion_->set();
    }
    PooledJob(const PooledJob&) = delete;
    PooledJob& operator=(const PooledJob&) = delete;
    void run() { task_(); }

private:
    std::packaged_task<T()> task_;
    std::shared_ptr<Completion> completion_;
};

/// Waits until the job has run or been dropped; false when `stop` is requested, even when it has.
inline bool wait_ready(Completion& completion, const std::stop_token& stop) {
    return completion.wait(stop) && !stop.stop_requested();
}

}  // namespace detail

/// The result of a job on the blocking pool. `wait` can be cut short (the job itself still runs to
/// its end on the pool); `get` waits without limit and rethrows the job's exception. Either takes
/// the result: call one of them once.
template <class T>
class BlockingResult {
public:
    BlockingResult(std::future<T> future, std::shared_ptr<detail::Completion> completion)
        : future_(std::move(future)), completion_(std::move(completion)) {}
    /// The value, or std::nullopt when `stop` is requested (the result is then left in place for
    /// a later wait or get). A job that threw rethrows here; a job dropped at shutdown throws
    /// std::future_error (broken_promise).
    std::optional<T> wait(CancellationToken stop) {
        if (!detail::wait_ready(*completion_, stop)) return std::nullopt;
        return future_.get();
    }
    T get() { return future_.get(); }

private:
    std::future<T> future_;
    std::shared_ptr<detail::Completion> completion_;
};

/// A job without a value: `wait` says whether it ended (rethrowing its exception).
template <>
class BlockingResult<void> {
public:
    BlockingResult(std::future<void> future, std::shared_ptr<detail::Completion> completion)
        : future_(std::move(future)), completion_(std::move(completion)) {}
    /// True once the job ended; false when `stop` is requested.
    bool wait(CancellationToken stop) {
        if (!detail::wait_ready(*completion_, stop)) return false;
        future_.get();
        return true;
    }
    void get() { future_.get(); }

private:
    std::future<void> future_;
    std::shared_ptr<detail::Completion> completion_;
};

struct RuntimeOptions {
    /// Threads of the blocking pool; jobs beyond them wait in its queue.
    std::size_t blocking_threads = 8;
    /// Threads the runtime may hold at once, tasks and pool together; 0: only the system limits
    /// them. A thread beyond it fails to start as when the system grants no more, which lets tests
    /// run the program out of threads.
    std::size_t max_threads = 0;
};

class Runtime {
public:
    explicit Runtime(std::shared_ptr<Clock> clock, RuntimeOptions options = {});
    /// Calls shutdown().
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    [[nodiscard]] Clock& clock() const { return *clock_; }
    [[nodiscard]] const std::shared_ptr<Clock>& shared_clock() const { return clock_; }
    /// Requested when the runtime shuts down.
    [[nodiscard]] CancellationToken shutdown_token() const;

    /// Starts `body` on a task of its own. Its token is requested when the task is cancelled or the
    /// runtime shuts down. An exception escaping `body` is logged, never rethrown. `name` is for
    /// the log and names the thread. After shutdown began, the task is not started and the handle
    /// is already finished. Throws std::system_error when no thread can be started (the system's
    /// limits or RuntimeOptions::max_threads).
    ///
    /// Each task has a thread of its own; a task that ends joins the one that ended before it, so
    /// ended threads never pile up however many short tasks run.
    TaskHandle spawn(std::string name, std::function<void(CancellationToken)> body);

    /// Runs `job` on the blocking pool. Its threads are started as jobs need them, up to
    /// RuntimeOptions::blocking_threads; jobs beyond that wait in a FIFO queue. After shutdown
    /// began the job is dropped (its result throws std::future_error, broken_promise).
    template <class F>
    auto spawn_blocking(F&& job) -> BlockingResult<std::invoke_result_t<F>>;

    /// Cancels every task and pooled job still queued (their results then throw
    /// std::future_error broken_promise), then joins every thread. Idempotent.
    ///
    /// Called from one of the runtime's own tasks or pool threads, it joins every other thread
    /// except those that are themselves inside shutdown() at that moment (so two tasks shutting
    /// down together never wait for each other), and never its own; the destructor (or a later
    /// shutdown() from outside) joins those. A Runtime destroyed by one of its own tasks detaches
    /// that one thread, which is ending. Called from outside, it returns only once every thread
    /// has ended, also those that another shutdown() running at the same time is still joining.
    void shutdown();

    /// Threads the runtime holds and has not joined yet: running tasks, at most one ended task
    /// waiting to be joined, and the blocking pool's workers.
    [[nodiscard]] std::size_t threads() const;

private:
    void post_blocking(std::function<void()> job);

    std::shared_ptr<Clock> clock_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

template <class F>
auto Runtime::spawn_blocking(F&& job) -> BlockingResult<std::invoke_result_t<F>> {
    using T = std::invoke_result_t<F>;
    std::packaged_task<T()> task(std::forward<F>(job));
    std::future<T> future = task.get_future();
    auto completion = std::make_shared<detail::Completion>();
    auto pooled = std::make_shared<detail::PooledJob<T>>(std::move(task), completion);
    post_blocking([pooled = std::move(pooled)] { pooled->run(); });
    return BlockingResult<T>(std::move(future), std::move(completion));
}

}  // namespace tarvix_uploader_lib::runtime
