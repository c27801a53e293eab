#pragma once
/// The program's task runtime: thread-based, every wait cancellable, every timer on the injected
/// Clock. Everything that runs in the background (command bodies, loops, uploads, watcher
/// hand-offs) is spawned here; blocking work (ledger calls, hashing, parsing, directory walks) runs
/// on the bounded blocking pool. Shutdown cancels and joins every task: no thread outlives it.
///
/// Cancellation is std::stop_token / std::stop_source throughout (`CancellationToken`,
/// `CancellationSource`). Waits return false / std::nullopt when cut short by cancellation.

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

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
    /// Waits until the task returned; false when `stop` was requested first.
    bool wait(CancellationToken stop = {}) const;
    [[nodiscard]] bool finished() const;
    [[nodiscard]] bool valid() const { return state_ != nullptr; }

    struct State;  // shared with the runtime; defined in runtime.cpp
    explicit TaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

/// The result of a job on the blocking pool. `wait` can be cut short (the job itself still runs to
/// its end on the pool); `get` waits without limit and rethrows the job's exception.
template <class T>
class BlockingResult {
public:
    explicit BlockingResult(std::future<T> future) : future_(std::move(future)) {}
    /// The value, or std::nullopt when `stop` was requested before it was ready.
    std::optional<T> wait(CancellationToken stop);
    T get() { return future_.get(); }

private:
    std::future<T> future_;
};

struct RuntimeOptions {
    /// Threads of the blocking pool; jobs beyond them wait in its queue.
    std::size_t blocking_threads = 8;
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
    /// the log. After shutdown began, the task is not started and the handle is already finished.
    TaskHandle spawn(std::string name, std::function<void(CancellationToken)> body);

    /// Runs `job` on the blocking pool.
    template <class F>
    auto spawn_blocking(F&& job) -> BlockingResult<std::invoke_result_t<F>>;

    /// Cancels every task and pooled job still queued (their results then throw
    /// std::future_error broken_promise), then joins every thread. Idempotent.
    void shutdown();

private:
    void post_blocking(std::function<void()> job);

    std::shared_ptr<Clock> clock_;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix_uploader_lib::runtime
