#pragma once
/// The injectable time source. Every timer, back-off and timestamp in the program reads a Clock so
/// that tests of long waits (300 s loops, 60 s retries) run in milliseconds with a ManualClock.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
    /// Waits until steady_now() reaches `deadline`, or less when `stop` is requested. Returns false
    /// when cut short by `stop`. The default waits the remaining time through sleep_for.
    virtual bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

    /// Milliseconds since the Unix epoch (seconds × 1000 + nanoseconds ÷ 1,000,000), 0 before it.
    [[nodiscard]] std::uint64_t now_ms() const;

    /// The real clock, shared.
    [[nodiscard]] static std::shared_ptr<Clock> system();
};

/// A clock that only moves when told to; steady_now() starts at the steady epoch and moves with
/// advance() only (set() moves the wall clock alone).
///
/// Sleeping has two modes:
/// - auto-advance (the default): sleep_for / sleep_until move the clock on by the requested time at
///   once (unless stopped) and return, so code that waits runs straight through;
/// - held (set_auto_advance(false)): a sleeper blocks until advance() takes steady_now() to its
///   deadline (deadline = steady_now() at the call + the duration) or its token is stopped.
///   wait_for_sleepers(n) lets a test wait until n sleepers are blocked before it moves the clock,
///   which makes tests of background loops deterministic without real sleeps.
/// Every call records the requested duration (the remaining time for sleep_until), in both modes.
/// A token already stopped when the sleep is asked for returns false at once, in both modes.
class ManualClock final : public Clock {
public:
    explicit ManualClock(std::chrono::system_clock::time_point start =
                             std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'000}});

    [[nodiscard]] std::chrono::system_clock::time_point now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override;
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop = {}) override;
    bool sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {}) override;

    /// Moves both clocks on and wakes the held sleepers whose deadline is reached.
    void advance(std::chrono::milliseconds d);
    /// Sets the wall clock only; held sleepers (on the steady clock) are not woken.
    void set(std::chrono::system_clock::time_point t);
    /// Every duration asked for, in order: sleep_for's argument, sleep_until's remaining time.
    [[nodiscard]] std::vector<std::chrono::milliseconds> sleeps() const;

    /// True (the default): sleeps move the clock at once. False: sleeps are held until advance().
    /// Switching back to auto-advance does not release sleepers already held.
    void set_auto_advance(bool on);
    /// Held sleepers whose deadline is still ahead of the clock. A sleeper that advance() has
    /// released no longer counts, even before its thread has run again.
    [[nodiscard]] std::size_t sleepers() const;
    /// Waits (in real time, at most `timeout`) until sleepers() >= n; false on timeout.
    [[nodiscard]] bool wait_for_sleepers(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds{10}) const;
    /// Advances the clock to the earliest deadline among the held sleepers, waking it (and any with
    /// the same deadline); returns the step, or std::nullopt when nobody sleeps.
    std::optional<std::chrono::milliseconds> advance_to_next_sleeper();

private:
    /// Both sleeps, once the time to wait is known: records `d`, then moves the clock by it
    /// (auto-advance) or waits until advance() reaches it (held).
    bool sleep_locked(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds d, const std::stop_token& stop);
    /// Moves both clocks on by `d` and wakes whoever waits on the clock.
    void move_locked(std::chrono::milliseconds d);
    [[nodiscard]] std::size_t held_sleepers_locked() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;  // clock moved, or a sleeper arrived or left
    std::chrono::system_clock::time_point now_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
    bool auto_advance_ = true;
    std::multiset<std::chrono::milliseconds> deadlines_;  // of the held sleepers, on elapsed_
};

}  // namespace tarvix_uploader_lib::runtime
