#pragma once
/// The upload-rate limiter: admits a set number of uploads per minute, with bursts up to that
/// number after a quiet spell. One permit comes back every 60 s / rate (whole nanoseconds), at most
/// `rate` are held, and a new limiter starts with its full allowance. Every upload of the program
/// (jobs and scans alike) takes one admission; waits run on the injected clock and end early when
/// their token is stopped.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::pipeline {

class RateLimiter {
public:
    /// A limiter for `per_minute` uploads a minute (0 counts as 1).
    RateLimiter(std::shared_ptr<runtime::Clock> clock, std::uint32_t per_minute);
    RateLimiter(const RateLimiter&) = delete;
    RateLimiter& operator=(const RateLimiter&) = delete;

    /// Waits until one upload may start and takes its admission; false (nothing taken) when
    /// `stop` was requested first, which wins over a permit that is ready at the same moment.
    [[nodiscard]] bool acquire(std::stop_token stop = {});
    /// Takes an admission when one is ready now.
    [[nodiscard]] bool try_acquire();

    [[nodiscard]] std::uint32_t rate() const { return rate_; }
    /// The time one permit takes to come back.
    [[nodiscard]] std::chrono::nanoseconds period() const { return period_; }

private:
    /// Zero when a permit was taken; otherwise how long until one is ready.
    std::chrono::nanoseconds take_or_wait();

    std::shared_ptr<runtime::Clock> clock_;
    std::uint32_t rate_;
    std::chrono::nanoseconds period_;
    std::mutex mutex_;
    /// The theoretical time of the next admission when the allowance is empty (GCRA).
    std::chrono::steady_clock::time_point next_;
};

}  // namespace tarvix_uploader_lib::pipeline
