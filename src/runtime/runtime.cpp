#include "runtime/runtime.hpp"

#include "logging.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace tarvix_uploader_lib::runtime {

namespace {
constexpr std::string_view kTarget = "tarvix_uploader_lib::runtime";

/// Cancels one task when the runtime shuts down.
struct RequestStop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
};
}  // namespace

// ---------------------------------------------------------------------------------------------
// Completion

void detail::Completion::set() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    cv_.notify_all();
}

bool detail::Completion::wait(const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    return cv_.wait(lock, stop, [this] { return done_; });
}

// ---------------------------------------------------------------------------------------------
// TaskHandle

struct TaskHandle::State {
    explicit State(std::string task_name) : name(std::move(task_name)) {}

    const std::string name;
    std::stop_source source;
    /// Passes the runtime's shutdown on to `source`; dropped when the task ends.
    std::optional<std::stop_callback<RequestStop>> on_shutdown;

    mutable std::mutex mutex;
    mutable std::condition_variable_any ended;
    bool done = false;

    void finish() {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        ended.notify_all();
    }
};

void TaskHandle::cancel() {
    if (state_) state_->source.request_stop();
}

bool TaskHandle::wait(CancellationToken stop) const {
    if (!state_) return true;
    std::unique_lock lock(state_->mutex);
    return state_->ended.wait(lock, stop, [this] { return state_->done; });
}

bool TaskHandle::finished() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->done;
}

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {

/// What the runtime's threads share. Each thread holds it by shared_ptr, so a task that destroys
/// the Runtime itself still finds it while it ends.
struct Core {
    std::size_t max_blocking = 1;
    std::size_t max_threads = 0;

    mutable std::mutex mutex;
    bool shutting_down = false;
    std::stop_source shutdown;

    // Spawned tasks: a thread each. A task that ends moves its own thread object to `ended` and
    // joins the one that was there before, so at most one finished thread waits to be joined.
    std::uint64_t next_task_id = 0;
    std::unordered_map<std::uint64_t, std::thread> tasks;
    std::thread ended;

    // The blocking pool: up to `max_blocking` threads, started as jobs need them.
    std::vector<std::thread> workers;
    std::deque<std::function<void()>> queue;
    std::size_t idle_workers = 0;
    std::condition_variable work_ready;

    void run_task(std::uint64_t id, const std::shared_ptr<TaskHandle::State>& state,
                  std::function<void(CancellationToken)> body);
    void task_ended(std::uint64_t id);
    void run_worker();
    /// Moves out every thread still to join except the caller's own. Called from one of this
    /// runtime's threads (`inside`), it also leaves out the threads that are themselves inside
    /// shutdown: two tasks shutting down at once must not join each other. Whoever shuts down
    /// from outside (or the destructor) joins those.
    std::vector<std::thread> take_joinable(bool inside);
    /// Threads held and not joined yet; under `mutex`.
    [[nodiscard]] std::size_t threads_locked() const {
        return tasks.size() + (ended.joinable() ? 1 : 0) + workers.size();
    }
    /// Throws as the system does when it grants no more threads, once `max_threads` are held.
    void check_thread_limit_locked() const {
        if (max_threads != 0 && threads_locked() >= max_threads) {
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        }
    }

    std::unordered_set<std::thread::id> in_shutdown;  // runtime threads now inside shutdown()

    // Threads that some shutdown() call has taken out and not finished joining yet. A shutdown
    // from outside returns only once this is 0: another caller may still be joining a task that
    // uses the runtime, and the Runtime must not be destroyed under it.
    std::size_t joining = 0;
    std::condition_variable all_joined;
};

/// The runtime whose task or pool thread this is, if any.
thread_local const Core* t_core = nullptr;

}  // namespace

struct Runtime::Impl {
    std::shared_ptr<Core> core = std::make_shared<Core>();
};

void Core::run_task(std::uint64_t id, const std::shared_ptr<TaskHandle::State>& state,
                             std::function<void(CancellationToken)> body) {
    t_core = this;
    logging::set_thread_name(state->name);
    try {
        body(state->source.get_token());
    } catch (const std::exception& e) {
        logging::error(kTarget, "task {} failed: {}", state->name, e.what());
    } catch (...) {
        logging::error(kTarget, "task {} failed with an unknown exception", state->name);
    }
    body = nullptr;  // what the body holds is released before waiters hear that it ended
    state->on_shutdown.reset();
    state->finish();
    task_ended(id);
}

void Core::task_ended(std::uint64_t id) {
    std::thread previous;
    {
        std::lock_guard lock(mutex);
        const auto it = tasks.find(id);
        if (it == tasks.end()) return;  // shutdown has taken the thread and joins it
        previous = std::exchange(ended, std::move(it->second));
        tasks.erase(it);
    }
    if (previous.joinable()) previous.join();
}

void Core::run_worker() {
    t_core = this;
    logging::set_thread_name("blocking");
    std::unique_lock lock(mutex);
    for (;;) {
        ++idle_workers;
        work_ready.wait(lock, [this] { return shutting_down || !queue.empty(); });
        --idle_workers;
        if (shutting_down) return;
        std::function<void()> job = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        try {
            job();
        } catch (const std::exception& e) {
            logging::error(kTarget, "blocking job failed: {}", e.what());
        } catch (...) {
            logging::error(kTarget, "blocking job failed with an unknown exception");
        }
        job = nullptr;  // completes its result
        lock.lock();
    }
}

std::vector<std::thread> Core::take_joinable(bool inside) {
    const auto self = std::this_thread::get_id();
    std::vector<std::thread> out;
    std::lock_guard lock(mutex);
    if (inside) in_shutdown.insert(self);
    const auto skip = [&](const std::thread& t) {
        return !t.joinable() || t.get_id() == self || (inside && in_shutdown.count(t.get_id()) > 0);
    };
    for (auto it = tasks.begin(); it != tasks.end();) {
        if (skip(it->second)) {
            ++it;
            continue;
        }
        out.push_back(std::move(it->second));
        it = tasks.erase(it);
    }
    if (!skip(ended)) out.push_back(std::move(ended));
    for (auto& worker : workers) {
        if (!skip(worker)) out.push_back(std::move(worker));
    }
    std::erase_if(workers, [](const std::thread& t) { return !t.joinable(); });
    joining += out.size();
    return out;
}

Runtime::Runtime(std::shared_ptr<Clock> clock, RuntimeOptions options)
    : clock_(std::move(clock)), impl_(std::make_unique<Impl>()) {
    if (!clock_) clock_ = Clock::system();
    impl_->core->max_blocking = std::max<std::size_t>(options.blocking_threads, 1);
    impl_->core->max_threads = options.max_threads;
}

Runtime::~Runtime() {
    shutdown();
    // Only possible when the Runtime is destroyed by one of its own tasks: that thread is ending
    // and cannot join itself.
    Core& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    for (auto& [id, thread] : core.tasks) thread.detach();
    if (core.ended.joinable()) core.ended.detach();
    for (auto& worker : core.workers) worker.detach();
}

CancellationToken Runtime::shutdown_token() const { return impl_->core->shutdown.get_token(); }

TaskHandle Runtime::spawn(std::string name, std::function<void(CancellationToken)> body) {
    auto state = std::make_shared<TaskHandle::State>(std::move(name));
    const std::shared_ptr<Core>& core = impl_->core;
    std::unique_lock lock(core->mutex);
    if (core->shutting_down) {
        lock.unlock();
        logging::debug(kTarget, "task {} not started: the runtime is shutting down", state->name);
        state->finish();
        return TaskHandle(std::move(state));
    }
    core->check_thread_limit_locked();
    state->on_shutdown.emplace(core->shutdown.get_token(), RequestStop{state->source});
    const std::uint64_t id = core->next_task_id++;
    // The thread cannot reach task_ended before it is in the table: that needs this lock.
    core->tasks.emplace(id, std::thread([core, id, state, body = std::move(body)]() mutable {
                            core->run_task(id, state, std::move(body));
                        }));
    return TaskHandle(std::move(state));
}

void Runtime::post_blocking(std::function<void()> job) {
    const std::shared_ptr<Core>& core = impl_->core;
    std::unique_lock lock(core->mutex);
    if (core->shutting_down) {
        lock.unlock();
        job = nullptr;  // dropped: its result reports a broken promise
        return;
    }
    core->queue.push_back(std::move(job));
    if (core->queue.size() > core->idle_workers && core->workers.size() < core->max_blocking) {
        try {
            core->check_thread_limit_locked();
            core->workers.emplace_back([core] { core->run_worker(); });
        } catch (const std::system_error& e) {
            if (core->workers.empty()) {
                // Nobody would ever run it.
                job = std::move(core->queue.back());
                core->queue.pop_back();
                lock.unlock();
                job = nullptr;
                throw;
            }
            logging::warn(kTarget, "blocking pool stays at {} threads: {}", core->workers.size(), e.what());
        }
    }
    lock.unlock();
    core->work_ready.notify_one();
}

std::size_t Runtime::threads() const {
    const Core& core = *impl_->core;
    std::lock_guard lock(core.mutex);
    return core.threads_locked();
}

void Runtime::shutdown() {
    Core& core = *impl_->core;
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(core.mutex);
        core.shutting_down = true;
        dropped.swap(core.queue);
    }
    core.shutdown.request_stop();
    core.work_ready.notify_all();
    dropped.clear();  // outside the lock: a job's captures may do anything when destroyed
    const bool inside = t_core == &core;
    for (;;) {
        auto threads = core.take_joinable(inside);
        if (threads.empty()) break;
        for (auto& thread : threads) {
            thread.join();
            std::lock_guard lock(core.mutex);
            if (--core.joining == 0) core.all_joined.notify_all();
        }
    }
    std::unique_lock lock(core.mutex);
    if (inside) {
        // Not waiting for the others: one of them may be joining this very thread.
        core.in_shutdown.erase(std::this_thread::get_id());
    } else {
        core.all_joined.wait(lock, [&core] { return core.joining == 0; });
    }
}

}  // namespace tarvix_uploader_lib::runtime
