#include "platform/credential_store.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

namespace tarvix_uploader_lib::platform {

namespace {

/// One call handed to the store's thread.
struct Call {
    std::function<bool()> run;
    bool done = false;  // guarded by Queue::mutex
    bool result = false;
    std::stop_source finished;  // requested once done: ends the caller's wait early
};

}  // namespace

/// The calls waiting for the store's thread, shared with that thread so that the store object
/// may go away while the thread finishes them.
struct TimeBoxedCredentialStore::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Call>> calls;
    bool thread_running = false;
    bool closing = false;
    /// A call ran out of time and has not finished yet.
    bool stalled = false;

    /// The thread's body: runs the calls in order until none is left and the store is gone.
    static void drain(const std::shared_ptr<Queue>& queue) {
        std::unique_lock lock(queue->mutex);
        for (;;) {
            queue->wake.wait(lock, [&] { return !queue->calls.empty() || queue->closing; });
            if (queue->calls.empty()) break;
            std::shared_ptr<Call> call = std::move(queue->calls.front());
            queue->calls.pop_front();
            lock.unlock();
            const bool result = call->run();
            lock.lock();
            call->done = true;
            call->result = result;
            queue->stalled = false;
            call->finished.request_stop();
        }
        queue->thread_running = false;
    }
};

TimeBoxedCredentialStore::TimeBoxedCredentialStore(std::shared_ptr<CredentialStore> inner,
                                                   std::shared_ptr<runtime::Clock> clock,
                                                   std::chrono::milliseconds limit)
    : inner_(std::move(inner)), clock_(std::move(clock)), limit_(limit), queue_(std::make_shared<Queue>()) {}

TimeBoxedCredentialStore::~TimeBoxedCredentialStore() {
    std::lock_guard lock(queue_->mutex);
    queue_->closing = true;
    queue_->wake.notify_all();
}

SecretLookup TimeBoxedCredentialStore::lookup(std::string_view service, std::string_view user, std::stop_token stop) {
    // Filled on the store's thread before the call is marked done; read only once it is.
    auto answer = std::make_shared<SecretLookup>();
    const bool answered = run_time_boxed(
        [inner = inner_, s = std::string(service), u = std::string(user), answer] {
            *answer = inner->lookup(s, u);
            return true;
        },
        Mode::SkipStalled, std::move(stop));
    if (!answered) return SecretLookup::with(SecretLookup::Answer::NoReply);
    return std::move(*answer);
}

void TimeBoxedCredentialStore::request_unlock(std::string_view service, std::string_view user) {
    (void)run_time_boxed(
        [inner = inner_, s = std::string(service), u = std::string(user)] {
            inner->request_unlock(s, u);
            return true;
        },
        Mode::NoWait);
}

bool TimeBoxedCredentialStore::run_time_boxed(std::function<bool()> run, Mode mode, std::stop_token stop) {
    auto call = std::make_shared<Call>();
    call->run = std::move(run);
    bool wait = false;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->stalled && mode != Mode::Wait) return false;
        queue_->calls.push_back(call);
        wait = !queue_->stalled && mode != Mode::NoWait;
        if (!queue_->thread_running) {
            queue_->thread_running = true;
            std::thread([queue = queue_] { Queue::drain(queue); }).detach();
        }
        queue_->wake.notify_one();
    }
    if (mode == Mode::NoWait) return true;
    if (wait) {
        // Either the answer or the caller's stop ends the wait early.
        std::stop_source wake;
        const std::stop_callback on_answer(call->finished.get_token(), [&wake] { wake.request_stop(); });
        const std::stop_callback on_stop(stop, [&wake] { wake.request_stop(); });
        clock_->sleep_for(limit_, wake.get_token());
    }
    std::lock_guard lock(queue_->mutex);
    if (call->done) return call->result;
    queue_->stalled = true;
    return false;
}

bool TimeBoxedCredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) {
    return run_time_boxed(
        [inner = inner_, s = std::string(service), u = std::string(user), v = std::string(secret)] {
            return inner->write(s, u, v);
        },
        Mode::Wait);
}

bool TimeBoxedCredentialStore::remove(std::string_view service, std::string_view user) {
    return run_time_boxed([inner = inner_, s = std::string(service), u = std::string(user)] { return inner->remove(s, u); },
                          Mode::Wait);
}

}  // namespace tarvix_uploader_lib::platform
