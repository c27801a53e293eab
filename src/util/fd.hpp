#pragma once
/// A file descriptor owned by one object and closed when that object goes away.

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tarvix_uploader_lib::util {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    [[nodiscard]] bool valid() const { return fd_ >= 0; }

    /// Closes the descriptor it holds, if any.
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /// Hands the descriptor over to the caller, who closes it from now on.
    [[nodiscard]] int release() { return std::exchange(fd_, -1); }

    /// Closes now, for callers that must know whether the close worked (buffered writes can
    /// fail there): the system's error number, or 0.
    int close() {
        if (fd_ < 0) return 0;
        const int rc = ::close(std::exchange(fd_, -1));
        return rc == 0 ? 0 : errno;
    }

private:
    int fd_ = -1;
};

}  // namespace tarvix_uploader_lib::util
