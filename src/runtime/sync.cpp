#include "runtime/sync.hpp"

#include <algorithm>
#include <stdexcept>

namespace tarvix_uploader_lib::runtime {

// ---------------------------------------------------------------------------------------------
// Semaphore

Semaphore::Semaphore(std::size_t permits) : available_(permits) {}

std::optional<Semaphore::Permit> Semaphore::acquire(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    if (stop.stop_requested()) return std::nullopt;
    if (waiters_.empty() && available_ > 0) {
        --available_;
        return Permit(*this);
    }
    Waiter me;
    const auto place = waiters_.insert(waiters_.end(), &me);
    me.woken.wait(lock, stop, [&] { return me.granted; });
    if (!me.granted) {
        waiters_.erase(place);
        return std::nullopt;
    }
    // release_one already took `me` off the queue. Granted, but cancelled meanwhile: pass it on.
    Permit permit(*this);
    if (stop.stop_requested()) {
        lock.unlock();
        return std::nullopt;  // `permit` goes back on destruction
    }
    return permit;
}

std::optional<Semaphore::Permit> Semaphore::try_acquire() {
    std::lock_guard lock(mutex_);
    if (!waiters_.empty() || available_ == 0) return std::nullopt;
    --available_;
    return Permit(*this);
}

std::size_t Semaphore::available() const {
    std::lock_guard lock(mutex_);
    return available_;
}

std::size_t Semaphore::waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void Semaphore::release_one() noexcept {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
        ++available_;
        return;
    }
    // Handed straight to the oldest waiter. It cannot leave (and destroy `woken`) before this
    // lock is released, so notifying under the lock is safe.
    Waiter* next = waiters_.front();
    waiters_.pop_front();
    next->granted = true;
    next->woken.notify_one();
}

// ---------------------------------------------------------------------------------------------
// Mutex

std::optional<Mutex::Guard> Mutex::lock(std::stop_token stop) {
    auto permit = holder_.acquire(std::move(stop));
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

std::optional<Mutex::Guard> Mutex::try_lock() {
    auto permit = holder_.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(std::move(*permit));
}

// ---------------------------------------------------------------------------------------------
// Interval

Interval::Interval(Clock& clock, std::chrono::milliseconds period, std::chrono::milliseconds first_delay)
    : clock_(clock), period_(period), next_(clock.steady_now() + std::max(first_delay, std::chrono::milliseconds::zero())) {
    if (period <= std::chrono::milliseconds::zero()) throw std::invalid_argument("Interval period must be positive");
}

bool Interval::tick(std::stop_token stop) {
    if (stop.stop_requested()) return false;
    if (clock_.steady_now() < next_ && !clock_.sleep_until(next_, stop)) return false;
    if (stop.stop_requested()) return false;
    const auto due = next_;
    const auto now = clock_.steady_now();
    next_ = due + period_;
    if (next_ <= now) {
        // Late by one period or more: skip the missed ticks and stay on the grid.
        const auto missed = (now - due) / period_;
        next_ = due + period_ * (missed + 1);
    }
    return true;
}

}  // namespace tarvix_uploader_lib::runtime
