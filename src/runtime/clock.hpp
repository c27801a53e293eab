#pragma once
/// The injectable time source. Every timer, back-off and timestamp in the program reads a Clock so
/// that tests of long waits (300 s loops, 60 s retries) run in milliseconds with a ManualClock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

namespace tarvix_uploader_lib::runtime {

class Clock {
public:
    virtual ~Clock() = default;

    /// Wall-clock time.
    [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
    /// Monotonic time for measuring intervals.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    /// Waits `d`, or less when `stop` is requested. Returns false when cut short by `stop`.
    virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop = {}) = 0;

    /// Milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000), 0 before it.
    [[nodiscard]] std::uint64_t now_ms() const;

    /// The real clock, shared.
    [[nodiscard]] static std::shared_ptr<Clock> system();
};

/// A clock that only moves when told to. sleep_for advances it by the requested time at once
/// (unless stopped) and records the request, so tests can assert the waits that were asked for.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start =
                             std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}});

    [[nodiscard]] std::chrono::system_clock::time_point now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop = {}) override;

    void advance(std::chrono::milliseconds d);
    void set(std::chrono::system_clock::time_point t);
    /// Every duration passed to sleep_for, in order.
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;

private:
    mutable std::mutex mutex_;
    std::chrono::system_clock::time_point now_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tarvix_uploader_lib::runtime
