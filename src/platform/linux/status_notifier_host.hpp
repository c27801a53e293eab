#pragma once
/// Whether a status-notifier host (the tray of most panels) is there to show the tray icon, kept up
/// to date on a thread of its own from what the watcher on the session bus says, so that the
/// window's thread reads the answer at once: a watcher that hangs never holds up closing the
/// window or opening Settings.

#include <functional>
#include <memory>

#include "platform/linux/session_bus.hpp"
#include "runtime/clock.hpp"

namespace tarvix_uploader_lib::platform {

/// The longest wait for the first answer: time for the bus to say who owns the watcher's name, and
/// for the watcher to answer within kSessionBusTimeout. A bus that says nothing in that time leaves
/// the answer at "no host".
inline constexpr std::chrono::milliseconds kFirstHostAnswerWait = 2 * kSessionBusTimeout;

/// How long the guess made for a watcher that did not answer in time stands, from the first time it
/// did not since it last answered. It may recover later without a signal, with no host.
inline constexpr std::chrono::milliseconds kHostGuessLife{5000};

/// Follows org.kde.StatusNotifierWatcher: its owner's coming and going, and its signals
/// StatusNotifierHostRegistered and StatusNotifierHostUnregistered, after each of which its
/// IsStatusNotifierHostRegistered is read again, asynchronously and within kSessionBusTimeout. No
/// watcher: no host. A watcher that cannot say (an older one without the property, or one that does
/// not answer in time) is taken to come with its host, as most do; for one that did not answer in
/// time, only for kHostGuessLife (see present).
class StatusNotifierHostWatch {
public:
    /// Called on the watch's own thread with each new answer. The answer before the first reading
    /// counts as "no host", so a host that is there at start is told too.
    using Changed = std::function<void(bool present)>;

    /// Starts the watch on the session bus of the environment; `clock` ages a guess.
    explicit StatusNotifierHostWatch(Changed on_change,
                                     std::shared_ptr<runtime::Clock> clock = runtime::Clock::system());
    /// Stops the watch; its thread ends without waiting for the watcher.
    ~StatusNotifierHostWatch();
    StatusNotifierHostWatch(const StatusNotifierHostWatch&) = delete;
    StatusNotifierHostWatch& operator=(const StatusNotifierHostWatch&) = delete;

    /// The latest answer, at once. Only until the first answer has come (just after the watch
    /// started: the start-up decides about the window then) it waits for that one, until at most
    /// kFirstHostAnswerWait after the start. A guess older than kHostGuessLife is not given: the
    /// watcher is asked again on the watch's thread, and the answer is "no host" until it answers.
    [[nodiscard]] bool present() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvix_uploader_lib::platform
