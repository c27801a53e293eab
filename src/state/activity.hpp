#pragma once
/// The time of the program's last activity (a scan, an upload, a live-match sighting). One
/// instance is shared by the pipeline and the shared state; the updater waits for a quiet period
/// measured from it before it installs.

#include <atomic>
#include <cstdint>
#include <memory>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::state {

/// Milliseconds since the Unix epoch of the last activity, 0 before any. Lock-free; safe on any
/// thread.
class ActivityClock {
public:
    /// Starts at 0; "now" is read from `clock`.
    explicit ActivityClock(std::shared_ptr<runtime::Clock> clock) : clock_(std::move(clock)) {}
    ActivityClock(const ActivityClock&) = delete;
    ActivityClock& operator=(const ActivityClock&) = delete;

    /// Stores the current time.
    void stamp() { last_.store(clock_->now_ms()); }
    void store(std::uint64_t ms) { last_.store(ms); }
    [[nodiscard]] std::uint64_t last_activity_ms() const { return last_.load(); }

    [[nodiscard]] std::uint64_t now_ms() const { return clock_->now_ms(); }
    [[nodiscard]] const std::shared_ptr<runtime::Clock>& clock() const { return clock_; }

private:
    std::shared_ptr<runtime::Clock> clock_;
    std::atomic<std::uint64_t> last_{0};
};

}  // namespace tarvix_uploader_lib::state
