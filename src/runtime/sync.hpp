#pragma once
/// Waiting primitives of the runtime: unbounded channels, a watched value, a one-holder mutex and a
/// counting semaphore whose waits can be cut short, and the interval timer on the injected Clock.
/// A wait returns std::nullopt (or false) when its CancellationToken is requested first.
///
/// Cancellation wins: a wait whose token is requested returns std::nullopt / false even when it
/// could have completed, and then takes nothing (a value stays in the channel, a permit or the lock
/// stays free for the next waiter). None of these objects can be copied or moved; share them by
/// reference or shared_ptr.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::runtime {

/// Unbounded multi-producer, multi-consumer FIFO queue.
template <class T>
class Channel {
public:
    Channel() = default;
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    /// False (and `value` dropped) once the channel is closed.
    bool send(T value);
    /// The oldest value; std::nullopt when cancelled, or when closed and empty.
    std::optional<T> recv(std::stop_token stop);
    std::optional<T> try_recv();
    /// Wakes every receiver; values already sent can still be received.
    void close();
    [[nodiscard]] std::size_t size() const;
    [[nodiscard]] bool closed() const;

private:
    std::optional<T> pop_locked();

    mutable std::mutex mutex_;
    std::condition_variable_any ready_;
    std::deque<T> values_;
    bool closed_ = false;
};

/// A value that readers copy and can wait on for changes (settings, statuses).
template <class T>
class Watch {
public:
    explicit Watch(T initial);
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    /// Replaces the value, bumps the version and wakes every waiter.
    void set(T value);
    [[nodiscard]] T get() const;
    /// 0 for the initial value, one more for every set().
    [[nodiscard]] std::uint64_t version() const;
    /// Waits until version() differs from `seen`; returns the new version.
    std::optional<std::uint64_t> wait_changed(std::uint64_t seen, std::stop_token stop) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    T value_;
    std::uint64_t version_ = 0;
};

/// Counting semaphore whose permits are RAII objects. Waiters are served first come, first served:
/// a released permit goes straight to the longest waiter, and try_acquire does not jump the queue.
/// Every permit must be returned before the semaphore is destroyed.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    /// Movable RAII permit; returns itself on destruction.
    class Permit {
    public:
        Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Permit& operator=(Permit&& other) noexcept {
            if (this != &other) {
                release();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Permit() { release(); }
        Permit(const Permit&) = delete;
        Permit& operator=(const Permit&) = delete;

    private:
        friend class Semaphore;
        explicit Permit(Semaphore& owner) : owner_(&owner) {}
        void release() noexcept {
            if (owner_ != nullptr) std::exchange(owner_, nullptr)->release_one();
        }
        Semaphore* owner_;
    };

    std::optional<Permit> acquire(std::stop_token stop);
    std::optional<Permit> try_acquire();
    [[nodiscard]] std::size_t available() const;
    /// Callers blocked in acquire() right now.
    [[nodiscard]] std::size_t waiting() const;

private:
    struct Waiter {
        std::condition_variable_any woken;
        bool granted = false;
    };
    void release_one() noexcept;

    mutable std::mutex mutex_;
    std::size_t available_;
    std::list<Waiter*> waiters_;  // oldest first
};

/// One holder at a time; waiting can be cut short. Not recursive. Unlike std::mutex, the guard may
/// be released on another thread than the one that locked, so it can be held across waits. Waiters
/// are served in arrival order.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    /// Movable RAII holder; releases on destruction.
    class Guard {
    public:
        Guard(Guard&&) noexcept = default;
        Guard& operator=(Guard&&) noexcept = default;

    private:
        friend class Mutex;
        explicit Guard(Semaphore::Permit permit) : permit_(std::move(permit)) {}
        Semaphore::Permit permit_;
    };

    std::optional<Guard> lock(std::stop_token stop);
    std::optional<Guard> try_lock();

private:
    Semaphore holder_{1};
};

/// Ticks every `period` after a first tick at `first_delay`, on the clock. A tick that comes late
/// (the body ran long) does not bunch up: the next one is one period after it was due, skipping
/// missed ones.
///
/// Ticks lie on the grid start + first_delay + k × period (steady time). When tick() is called
/// after its due time, it returns at once and the following tick is the first grid point after
/// the current time, so a body that overran several periods is followed by one prompt tick, not
/// by a burst.
class Interval {
public:
    /// `period` must be positive (std::invalid_argument otherwise); `first_delay` may be zero.
    Interval(Clock& clock, std::chrono::milliseconds period, std::chrono::milliseconds first_delay);
    /// Waits for the next tick; false when cancelled.
    bool tick(std::stop_token stop);

private:
    Clock& clock_;
    std::chrono::milliseconds period_;
    std::chrono::steady_clock::time_point next_;
};

// ---------------------------------------------------------------------------------------------
// Channel

// Notifying under the lock: a receiver may destroy the object as soon as it has what it waited
// for (a one-shot reply on its stack), which it cannot do before the lock is released.

template <class T>
bool Channel<T>::send(T value) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    values_.push_back(std::move(value));
    ready_.notify_one();
    return true;
}

template <class T>
std::optional<T> Channel<T>::recv(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [this] { return !values_.empty() || closed_; });
    if (stop.stop_requested()) {
        // The send's wake-up may have picked this receiver; hand it on, or another receiver keeps
        // sleeping beside a value.
        if (!values_.empty()) ready_.notify_one();
        return std::nullopt;
    }
    return pop_locked();
}

template <class T>
std::optional<T> Channel<T>::try_recv() {
    std::lock_guard lock(mutex_);
    return pop_locked();
}

template <class T>
std::optional<T> Channel<T>::pop_locked() {
    if (values_.empty()) return std::nullopt;
    std::optional<T> out(std::move(values_.front()));
    values_.pop_front();
    return out;
}

template <class T>
void Channel<T>::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    ready_.notify_all();
}

template <class T>
std::size_t Channel<T>::size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
}

template <class T>
bool Channel<T>::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

// ---------------------------------------------------------------------------------------------
// Watch

template <class T>
Watch<T>::Watch(T initial) : value_(std::move(initial)) {}

template <class T>
void Watch<T>::set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
    changed_.notify_all();
}

template <class T>
T Watch<T>::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

template <class T>
std::uint64_t Watch<T>::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

template <class T>
std::optional<std::uint64_t> Watch<T>::wait_changed(std::uint64_t seen, std::stop_token stop) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return version_ != seen; });
    if (stop.stop_requested()) return std::nullopt;
    return version_;
}

}  // namespace tarvix_uploader_lib::runtime
