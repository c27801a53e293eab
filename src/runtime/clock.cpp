#include "runtime/clock.hpp"

#include "util/time.hpp"

#include <condition_variable>
#include <thread>

namespace tarvix_uploader_lib::runtime {

std::uint64_t Clock::now_ms() const { return util::unix_millis(now()); }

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
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    if (stop.stop_requested()) return false;
    now_ += d;
    elapsed_ += d;
    return true;
}

void ManualClock::advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    elapsed_ += d;
}

void ManualClock::set(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mutex_);
    now_ = t;
}

std::vector<std::chrono::milliseconds> ManualClock::sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

}  // namespace tarvix_uploader_lib::runtime
