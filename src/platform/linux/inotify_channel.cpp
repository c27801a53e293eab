/*
 * Opens, polls and closes an inotify descriptor and an eventfd as one unit. open() yields both or
 * neither, and a move leaves -1 behind so that each descriptor is closed once.
 */
#include "platform/linux/inotify_channel.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace tarvix_uploader_lib::platform {

std::optional<InotifyChannel> InotifyChannel::open(int& error) {
    const int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) {
        error = errno;
        return std::nullopt;
    }
    const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        // Saved before close(), which may overwrite errno.
        error = errno;
        ::close(inotify_fd);
        return std::nullopt;
    }
    return InotifyChannel(inotify_fd, wake_fd);
}

InotifyChannel::InotifyChannel(InotifyChannel&& other) noexcept
    : inotify_fd_(std::exchange(other.inotify_fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)) {}

InotifyChannel::~InotifyChannel() {
    if (inotify_fd_ >= 0) ::close(inotify_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void InotifyChannel::wake() const {
    // An eventfd takes writes of exactly eight bytes, added to its counter.
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

InotifyChannel::Ready InotifyChannel::wait(int timeout_ms) const {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    if (ready < 0) return Ready{false, errno == EINTR ? 0 : errno};
    // A time-out and a wake() look alike here, no events and error 0, so the caller must check its
    // own stop flag.
    return Ready{ready > 0 && (fds[0].revents & POLLIN) != 0, 0};
}

void InotifyChannel::wait_for_wake() const {
    pollfd wake{wake_fd_, POLLIN, 0};
    (void)::poll(&wake, 1, -1);
}

}  // namespace tarvix_uploader_lib::platform
