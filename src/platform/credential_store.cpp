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

std::optional<std::string> TimeBoxedCredentialStore::read(std::string_view service, std::string_view user) {
    return inner_->read(service, user);
}

bool TimeBoxedCredentialStore::run_time_boxed(std::function<bool()> run) {
    auto call = std::make_shared<Call>();
    call->run = std::move(run);
    bool wait = false;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->calls.push_back(call);
        wait = !queue_->stalled;
        if (!queue_->thread_running) {
            queue_->thread_running = true;
            std::thread([queue = queue_] { Queue::drain(queue); }).detach();
        }
        queue_->wake.notify_one();
    }
    if (wait) clock_->sleep_for(limit_, call->finished.get_token());
    std::lock_guard lock(queue_->mutex);
    if (call->done) return call->result;
    queue_->stalled = true;
    return false;
}

bool TimeBoxedCredentialStore::write(std::string_view service, std::string_view user, std::string_view secret) {
    return run_time_boxed([inner = inner_, s = std::string(service), u = std::string(user), v = std::string(secret)] {
        return inner->write(s, u, v);
    });
}

bool TimeBoxedCredentialStore::remove(std::string_view service, std::string_view user) {
    return run_time_boxed([inner = inner_, s = std::string(service), u = std::string(user)] { return inner->remove(s, u); });
}

}  // namespace tarvix_uploader_lib::platform
