#include "scan/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace tarvix_uploader_lib::scan {

namespace {

/// One batch: its items are claimed one by one by whoever runs it. An item that throws is done
/// like any other (its failure kept for the caller), so the batch always finishes, no pool thread
/// ever ends in std::terminate, and the body outlives every call of it.
struct Batch {
    std::size_t count = 0;
    const std::function<void(std::size_t)>* body = nullptr;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
    /// The first item's failure, under `mutex`.
    std::exception_ptr failure;

    /// Runs items until none is left to claim.
    void work() noexcept {
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) return;
            try {
                (*body)(i);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!failure) failure = std::current_exception();
            }
            if (done.fetch_add(1) + 1 == count) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
    }
};

class Pool {
public:
    Pool() {
        const unsigned hw = std::thread::hardware_concurrency();
        const std::size_t n = std::clamp<std::size_t>(hw == 0 ? 2 : hw, 2, 8) - 1;
        for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    }
    ~Pool() {
        for (auto& t : threads_) t.request_stop();
        {
            std::lock_guard lock(mutex_);
            wake_.notify_all();
        }
        threads_.clear();
    }

    [[nodiscard]] std::size_t size() const { return threads_.size(); }

    void post(std::shared_ptr<Batch> batch, std::size_t helpers) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < helpers; ++i) queue_.push_back(batch);
        wake_.notify_all();
    }

private:
    void run(std::stop_token stop) {
        for (;;) {
            std::shared_ptr<Batch> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [&] { return stop.stop_requested() || !queue_.empty(); });
                if (stop.stop_requested()) return;
                batch = std::move(queue_.front());
                queue_.pop_front();
            }
            batch->work();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Batch>> queue_;
    std::vector<std::jthread> threads_;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

}  // namespace

void parallel_for(std::size_t count, const std::function<void(std::size_t)>& body, std::size_t threads) {
    if (count == 0) return;
    const std::size_t limit = threads == 0 ? pool().size() + 1 : threads;
    const std::size_t helpers = std::min(limit, count) - 1;
    auto batch = std::make_shared<Batch>();
    batch->count = count;
    batch->body = &body;
    try {
        if (helpers > 0) pool().post(batch, helpers);
    } catch (const std::exception&) {
        // No pool threads to be had (or no memory to queue the batch): the caller does it alone.
    }
    batch->work();
    std::unique_lock lock(batch->mutex);
    batch->finished.wait(lock, [&] { return batch->done.load() == count; });
    // Only now, with no call of the body left running, may a failure leave this frame.
    if (batch->failure) std::rethrow_exception(batch->failure);
}

}  // namespace tarvix_uploader_lib::scan
