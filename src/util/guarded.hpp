#pragma once
/// A value behind its own mutex: readers take copies, writers replace or edit it in one short
/// critical section. The shared state's parts use it so that no lock is ever held across a wait
/// or while another part's lock is taken.

#include <mutex>
#include <type_traits>
#include <utility>

namespace tarvix_uploader_lib::util {

template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    Guarded(Guarded&&) = delete;
    Guarded& operator=(Guarded&&) = delete;
    ~Guarded() = default;

    /// A copy of the value.
    [[nodiscard]] T get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

    /// Replaces the value; the old one is destroyed after the lock is released.
    void set(T value) { (void)exchange(std::move(value)); }

    /// Replaces the value and hands back the old one.
    [[nodiscard]] T exchange(T value) {
        std::lock_guard lock(mutex_);
        std::swap(value_, value);
        return value;
    }

    /// Runs `edit` with the value under the lock and returns its result. `edit` must not wait or
    /// take another part's lock.
    template <class F>
    decltype(auto) with(F&& edit) {
        std::lock_guard lock(mutex_);
        return std::forward<F>(edit)(value_);
    }
    template <class F>
    decltype(auto) with(F&& read) const {
        std::lock_guard lock(mutex_);
        return std::forward<F>(read)(std::as_const(value_));
    }

private:
    mutable std::mutex mutex_;
    T value_{};
};

}  // namespace tarvix_uploader_lib::util
