#pragma once
/// A one-shot channel: one value from one sender to one receiver. The sender either sends once or
/// is dropped unsent, which closes the channel; the receiver's wait then ends without a value.
/// The upload worker answers every job through one (`UploadReply`).

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace tarvix_uploader_lib::pipeline {

namespace detail {
template <class T>
struct OneShotState {
    std::mutex mutex;
    std::condition_variable_any ready;
    std::optional<T> value;
    bool closed = false;
    /// Called once when the channel closes (see OneShotReceiver::when_ready).
    std::function<void()> on_ready;

    /// Closes (keeping `sent` when given), wakes the waiters and calls `on_ready`, outside the
    /// lock.
    void close(std::optional<T> sent) {
        std::function<void()> notify;
        {
            std::lock_guard lock(mutex);
            if (!closed && sent) value = std::move(sent);
            closed = true;
            notify = std::exchange(on_ready, nullptr);
        }
        ready.notify_all();
        if (notify) notify();
    }
};
}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender() = default;
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    /// Delivers the value; a receiver that is gone is not an error. Later sends do nothing.
    void send(T value) {
        if (!state_) return;
        std::exchange(state_, nullptr)->close(std::move(value));
    }

private:
    void close() {
        if (state_) std::exchange(state_, nullptr)->close(std::nullopt);
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver() = default;
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}

    /// The value; nothing when the sender was dropped unsent (closed()) or `stop` came first.
    std::optional<T> wait(std::stop_token stop = {}) {
        if (!state_) return std::nullopt;
        std::unique_lock lock(state_->mutex);
        state_->ready.wait(lock, stop, [this] { return state_->closed; });
        if (!state_->closed) return std::nullopt;
        return std::exchange(state_->value, std::nullopt);
    }
    /// Calls `notify` once the sender has sent or was dropped: at once when that has happened,
    /// else on the sender's thread. Lets one thread look after many replies without waiting on
    /// each; `notify` must be quick and must not block. A later call replaces an earlier one.
    void when_ready(std::function<void()> notify) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) {
                state_->on_ready = std::move(notify);
                return;
            }
        }
        notify();
    }
    /// True once the sender sent or was dropped.
    [[nodiscard]] bool ready() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }

private:
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_one_shot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace tarvix_uploader_lib::pipeline
