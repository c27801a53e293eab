#pragma once
/// An inotify descriptor together with the eventfd that wakes the thread waiting on it: a watch's
/// thread sleeps in poll() on both, so that stopping it never has to wait for a file change.

#include <optional>

namespace tarvix_uploader_lib::platform {

class InotifyChannel {
public:
    /// Opens both descriptors (non-blocking, closed on exec); none, with the errno in `error`,
    /// when either cannot be opened.
    [[nodiscard]] static std::optional<InotifyChannel> open(int& error);

    /// The moved-from channel owns nothing afterwards and closes nothing.
    InotifyChannel(InotifyChannel&& other) noexcept;
    InotifyChannel& operator=(InotifyChannel&&) = delete;
    InotifyChannel(const InotifyChannel&) = delete;
    InotifyChannel& operator=(const InotifyChannel&) = delete;
    ~InotifyChannel();

    /// The inotify descriptor: watches are added to it and its events read from it.
    [[nodiscard]] int fd() const { return inotify_fd_; }

    /// Ends the current and every later wait(): the eventfd is never read, so it stays readable.
    void wake() const;

    /// What a wait() returned for.
    struct Ready {
        bool events = false;  ///< inotify has events to read
        int error = 0;        ///< the errno of a failed poll (an interrupted one is not a failure)
    };
    /// Waits until inotify has events, wake() was called, or `timeout_ms` passed (-1: no limit).
    [[nodiscard]] Ready wait(int timeout_ms) const;

    /// Waits for wake() alone, whatever inotify has queued.
    void wait_for_wake() const;

private:
    InotifyChannel(int inotify_fd, int wake_fd) : inotify_fd_(inotify_fd), wake_fd_(wake_fd) {}

    int inotify_fd_;
    int wake_fd_;
};

}  // namespace tarvix_uploader_lib::platform
