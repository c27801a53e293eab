#pragma once
/// A one-shot channel: one value from one sender to one receiver. The sender either sends once or
/// is dropped unsent, which closes the channel; the receiver's wait then ends without a value.
/// The upload worker answers every job through one (`UploadReply`).

#include <condition_variable>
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
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->closed) state_->value = std::move(value);
            state_->closed = true;
        }
        state_->ready.notify_all();
        state_.reset();
    }

private:
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            state_->closed = true;
        }
        state_->ready.notify_all();
        state_.reset();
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
