#include "pipeline/rate_limiter.hpp"

#include <algorithm>

namespace tarvix_uploader_lib::pipeline {

using std::chrono::nanoseconds;

RateLimiter::RateLimiter(std::shared_ptr<runtime::Clock> clock, std::uint32_t per_minute)
    : clock_(std::move(clock)),
      rate_(std::max<std::uint32_t>(per_minute, 1)),
      period_(nanoseconds{std::chrono::seconds{60}} / rate_),
      next_(clock_->steady_now()) {}

nanoseconds RateLimiter::take_or_wait() {
    const auto now = clock_->steady_now();
    std::lock_guard lock(mutex_);
    // `rate_` admissions fit between `next_ - tolerance` and now: the full allowance of a burst.
    const nanoseconds tolerance = period_ * (rate_ - 1);
    const auto earliest = next_ - tolerance;
    if (now < earliest) return earliest - now;
    next_ = std::max(next_, now) + period_;
    return nanoseconds::zero();
}

bool RateLimiter::try_acquire() { return take_or_wait() == nanoseconds::zero(); }

bool RateLimiter::acquire(std::stop_token stop) {
    for (;;) {
        if (stop.stop_requested()) return false;
        const nanoseconds wait = take_or_wait();
        if (wait == nanoseconds::zero()) return true;
        // Sleep to the moment the permit is due (rounded up to whole milliseconds), then try again:
        // another waiter may have taken it meanwhile.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait);
        if (!clock_->sleep_for(ms, stop)) return false;
    }
}

}  // namespace tarvix_uploader_lib::pipeline
