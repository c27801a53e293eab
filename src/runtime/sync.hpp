#pragma once
/// Waiting primitives of the runtime: unbounded channels, a watched value, a one-holder mutex and a
/// counting semaphore whose waits can be cut short, and the interval timer on the injected Clock.
/// A wait returns std::nullopt (or false) when its CancellationToken is requested first.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::runtime {

/// Unbounded multi-producer, multi-consumer FIFO queue.
template <class T>
class Channel {
public:
    /// False (and `value` dropped) once the channel is closed.
    bool send(T value);
    /// The oldest value; std::nullopt when cancelled, or when closed and empty.
    std::optional<T> recv(std::stop_token stop);
    std::optional<T> try_recv();
    /// Wakes every receiver; values already sent can still be received.
    void close();
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool closed() const;
};

/// A value that readers copy and can wait on for changes (settings, statuses).
template <class T>
class Watch {
public:
    explicit Watch(T initial);
    /// Replaces the value, bumps the version and wakes every waiter.
    void set(T value);
    [[nodiscard]] T get() const;
    [[nodiscard]] std::uint64_t version() const;
    /// Waits until version() differs from `seen`; returns the new version.
    std::optional<std::uint64_t> wait_changed(std::uint64_t seen, std::stop_token stop) const;
};

/// One holder at a time; waiting can be cut short. Not recursive.
class Mutex {
public:
    class Guard;  // movable RAII holder; releases on destruction
    std::optional<Guard> lock(std::stop_token stop);
    std::optional<Guard> try_lock();
};

/// Counting semaphore whose permits are RAII objects.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    class Permit;  // movable RAII permit; returns itself on destruction
    std::optional<Permit> acquire(std::stop_token stop);
    std::optional<Permit> try_acquire();
    [[nodiscard]] std::size_t available() const;
};

/// Ticks every `period` after a first tick at `first_delay`, on the clock. A tick that comes late
/// (the body ran long) does not bunch up: the next one is one period after it was due, skipping
/// missed ones.
class Interval {
public:
    Interval(Clock& clock, std::chrono::milliseconds period, std::chrono::milliseconds first_delay);
    /// Waits for the next tick; false when cancelled.
    bool tick(std::stop_token stop);
};

}  // namespace tarvix_uploader_lib::runtime
