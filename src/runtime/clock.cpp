/*
 * Supplies the real clock and a hand-driven one behind the same interface. The manual clock guards
 * a wall time and an elapsed count with one mutex; a sleep either moves both itself or files its
 * deadline in a shared set and blocks until another thread moves the count that far. One condition
 * variable announces these moves and held sleepers coming or going, so sleepers and the threads
 * waiting for them recheck on it.
 */
#include "runtime/clock.hpp"

#include "util/time.hpp"

#include <algorithm>
#include <condition_variable>
#include <iterator>
#include <thread>

namespace tarvix_uploader_lib::runtime {

std::uint64_t Clock::now_ms() const { return util::unix_millis(now()); }

bool Clock::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    const auto now = steady_now();
    if (deadline <= now) return !stop.stop_requested();
    // Rounding up keeps the wait from ending before the deadline: 1.2 ms left becomes 2 ms, where
    // truncation would give 1.
    return sleep_for(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), std::move(stop));
}

namespace {

class SystemClock final : public Clock {
public:
    [[nodiscard]] std::chrono::system_clock::time_point now() const override {
        return std::chrono::system_clock::now();
    }
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now();
    }
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override {
        if (!stop.stop_possible()) {
            std::this_thread::sleep_for(d);
            return true;
        }
        std::mutex m;
        std::condition_variable_any cv;
        std::unique_lock lock(m);
        // Nobody notifies this local variable and the predicate stays false, so only the timeout
        // or a stop ends the wait; the second test tells them apart.
        return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
    }
};

}  // namespace

std::shared_ptr<Clock> Clock::system() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

ManualClock::ManualClock(std::chrono::system_clock::time_point start) : now_(start) {}

std::chrono::system_clock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
    std::lock_guard lock(mutex_);
    return std::chrono::steady_clock::time_point{elapsed_};
}

bool ManualClock::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    return sleep_locked(lock, d, stop);
}

// Works out the remaining time and files the sleep under one lock. With the inherited version, an
// advance of 30 ms between reading 40 and sleeping towards 100 would file 130 instead.
bool ManualClock::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    const auto target = std::chrono::ceil<std::chrono::milliseconds>(deadline.time_since_epoch());
    std::unique_lock lock(mutex_);
    return sleep_locked(lock, std::max(target - elapsed_, std::chrono::milliseconds::zero()), stop);
}

bool ManualClock::sleep_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d,
                               const std::stop_token& stop) {
    sleeps_.push_back(d);
    if (stop.stop_requested()) return false;
    // Returns before either mode, so a negative duration cannot move the clock back.
    if (d <= std::chrono::milliseconds::zero()) return true;
    if (auto_advance_) {
        move_locked(d);
        return true;
    }
    const auto deadline = elapsed_ + d;
    // The iterator stays valid while other sleepers come and go, and erasing by it removes one
    // entry even when several share a deadline.
    const auto entry = deadlines_.insert(deadline);
    changed_.notify_all();
    changed_.wait(lock, stop, [&] { return elapsed_ >= deadline; });
    deadlines_.erase(entry);
    changed_.notify_all();
    return !stop.stop_requested();
}

void ManualClock::move_locked(std::chrono::milliseconds d) {
    now_ += d;
    elapsed_ += d;
    changed_.notify_all();
}

// Counts deadlines strictly ahead: at 50 with {50, 80, 80} filed, the answer is 2.
std::size_t ManualClock::held_sleepers_locked() const {
    return static_cast<std::size_t>(std::distance(deadlines_.upper_bound(elapsed_), deadlines_.end()));
}

void ManualClock::advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    move_locked(d);
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void ManualClock::set_auto_advance(bool on) {
    std::lock_guard lock(mutex_);
    auto_advance_ = on;
}

std::size_t ManualClock::sleepers() const {
    std::lock_guard lock(mutex_);
    return held_sleepers_locked();
}

bool ManualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_sleepers_locked() >= n; });
}

std::optional<std::chrono::milliseconds> ManualClock::advance_to_next_sleeper() {
    std::lock_guard lock(mutex_);
    // Released sleepers stay filed until their threads run, so the first entry may already be due;
    // at 50 with {50, 80} the step is 30, not 0.
    const auto next = deadlines_.upper_bound(elapsed_);
    if (next == deadlines_.end()) return std::nullopt;
    const auto step = *next - elapsed_;
    move_locked(step);
    return step;
}

}  // namespace tarvix_uploader_lib::runtime
