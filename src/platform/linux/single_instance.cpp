#include "platform/single_instance.hpp"

#include "platform/known_folders.hpp"
#include "runtime/clock.hpp"
#include "util/files.hpp"

#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMagic = "TARVIX-INSTANCE-1\n";
constexpr std::size_t kMaxMessage = 64 * 1024;
/// The whole time one later start may take to say what it has to say: a client that sends slowly
/// or never ends its message is cut off then, so it neither holds up the next start nor the end.
constexpr std::chrono::milliseconds kConnectionDeadline{2000};

bool fits_address(const fs::path& path) { return path.native().size() < sizeof(sockaddr_un::sun_path); }

bool make_address(const fs::path& path, sockaddr_un& addr) {
    const std::string p = path.string();
    if (!fits_address(path)) return false;
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return true;
}

void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

std::string encode(const std::vector<std::string>& args, const fs::path& cwd) {
    std::string msg(kMagic);
    put_u32(msg, static_cast<std::uint32_t>(args.size()));
    for (const auto& a : args) {
        put_u32(msg, static_cast<std::uint32_t>(a.size()));
        msg += a;
    }
    const std::string dir = cwd.string();
    put_u32(msg, static_cast<std::uint32_t>(dir.size()));
    msg += dir;
    return msg;
}

bool decode(std::string_view msg, std::vector<std::string>& args, fs::path& cwd) {
    if (msg.substr(0, kMagic.size()) != kMagic) return false;
    msg.remove_prefix(kMagic.size());
    auto take_u32 = [&](std::uint32_t& v) {
        if (msg.size() < sizeof v) return false;
        std::memcpy(&v, msg.data(), sizeof v);
        msg.remove_prefix(sizeof v);
        return true;
    };
    auto take_text = [&](std::string& out) {
        std::uint32_t len = 0;
        if (!take_u32(len) || msg.size() < len) return false;
        out.assign(msg.substr(0, len));
        msg.remove_prefix(len);
        return true;
    };
    std::uint32_t count = 0;
    if (!take_u32(count) || count > kMaxMessage) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string a;
        if (!take_text(a)) return false;
        args.push_back(std::move(a));
    }
    std::string dir;
    if (!take_text(dir) || !msg.empty()) return false;
    cwd = dir;
    return true;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// Tells the running instance about this start. A few attempts, since the running instance may
/// hold the lock a moment before its socket listens.
void notify_running_instance(const fs::path& socket_path, const std::vector<std::string>& args) {
    sockaddr_un addr{};
    if (!make_address(socket_path, addr)) return;
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    const std::string msg = encode(args, cwd);
    const auto clock = runtime::Clock::system();
    for (int attempt = 0; attempt < 40; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            (void)send_all(fd, msg);
            ::close(fd);
            return;
        }
        ::close(fd);
        clock->sleep_for(std::chrono::milliseconds{50});
    }
}

/// Where the instance of the data folder `dir`, whose lock file is open as `lock_fd`, listens:
/// beside the lock when that path can be a socket address. A long data folder path cannot, so the
/// socket then goes to a short folder that only this user can enter (the runtime folder, else the
/// private temporary one), named after the lock file's identity (device and inode), which every
/// start that locks the same file sees, however the data folder's path is written.
fs::path socket_path_for(const KnownFolders& folders, std::string_view app_id, const fs::path& dir, int lock_fd) {
    const fs::path beside_lock = dir / (std::string(app_id) + ".sock");
    if (fits_address(beside_lock)) return beside_lock;
    struct stat st {};
    if (::fstat(lock_fd, &st) != 0) return beside_lock;  // not an address: no socket
    const std::string name = fmt::format("{}-{:x}-{:x}.sock", app_id, static_cast<std::uint64_t>(st.st_dev),
                                         static_cast<std::uint64_t>(st.st_ino));
    if (const auto runtime = folders.runtime(); runtime && fits_address(*runtime / name)) return *runtime / name;
    return private_temp_dir(folders) / name;
}

/// The running instance: holds the lock file's lock and answers later starts on its socket.
class LockedInstance final : public SingleInstanceGuard {
public:
    LockedInstance(int lock_fd, SecondInstanceHandler handler)
        : lock_fd_(lock_fd), handler_(std::move(handler)), clock_(runtime::Clock::system()) {}

    ~LockedInstance() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            const std::uint64_t one = 1;
            (void)!::write(wake_fd_, &one, sizeof one);
            thread_.join();
        }
        if (listen_fd_ >= 0) {
            ::close(listen_fd_);
            ::unlink(socket_path_.c_str());
        }
        if (wake_fd_ >= 0) ::close(wake_fd_);
        ::close(lock_fd_);  // releases the lock
    }

    /// Starts listening; without a socket the lock alone still keeps other starts out.
    void listen(const fs::path& socket_path) {
        sockaddr_un addr{};
        if (!make_address(socket_path, addr)) return;
        ::unlink(socket_path.c_str());  // left by a crashed instance; the lock proves it is stale
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(socket_path.c_str(), 0600) != 0 ||
            ::listen(fd, 8) != 0) {
            ::close(fd);
            return;
        }
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0) {
            ::close(fd);
            ::unlink(socket_path.c_str());
            return;
        }
        listen_fd_ = fd;
        socket_path_ = socket_path;
        thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

private:
    void serve(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stop.stop_requested()) return;
            if (!(fds[0].revents & POLLIN)) continue;
            const int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) continue;
            handle(conn, stop);
            ::close(conn);
        }
    }

    /// Reads one later start's message within its deadline; the end of the guard cuts it short.
    void handle(int conn, const std::stop_token& stop) {
        // Only processes of this user may ask us to show the window.
        ucred peer{};
        socklen_t len = sizeof peer;
        if (::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::geteuid()) return;
        const auto deadline = clock_->steady_now() + kConnectionDeadline;
        std::string msg;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock_->steady_now());
            if (left.count() <= 0) return;
            pollfd fds[2] = {{conn, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || stop.stop_requested() || (fds[1].revents & POLLIN) != 0) return;
            const ssize_t n = ::recv(conn, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
            if (n <= 0) break;
            msg.append(buffer, static_cast<std::size_t>(n));
            if (msg.size() > kMaxMessage) return;
        }
        std::vector<std::string> args;
        fs::path cwd;
        if (!decode(msg, args, cwd)) return;
        if (handler_) handler_(args, cwd);
    }

    const int lock_fd_;
    const SecondInstanceHandler handler_;
    const std::shared_ptr<runtime::Clock> clock_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    fs::path socket_path_;
    std::jthread thread_;
};

}  // namespace

SingleInstanceGuard::Acquired SingleInstanceGuard::acquire(const KnownFolders& folders, std::string_view app_id,
                                                           const std::vector<std::string>& args,
                                                           SecondInstanceHandler on_second_instance) {
    const fs::path dir = resolve_app_data_dir(folders);
    (void)util::make_private_dir(dir);
    const fs::path lock_path = dir / (std::string(app_id) + ".lock");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        // No lock can be taken at all: run rather than refuse to start.
        return {std::unique_ptr<SingleInstanceGuard>(new LockedInstance(::open("/dev/null", O_RDONLY | O_CLOEXEC),
                                                                        std::move(on_second_instance)))};
    }
    int locked = 0;
    do {
        locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    const bool held_elsewhere = locked != 0 && errno == EWOULDBLOCK;
    const fs::path socket_path = socket_path_for(folders, app_id, dir, fd);
    if (held_elsewhere) {
        ::close(fd);
        notify_running_instance(socket_path, args);
        return {nullptr};
    }
    auto guard = std::make_unique<LockedInstance>(fd, std::move(on_second_instance));
    // Any other failure (a file system without locks) tells nothing about another instance: run,
    // as when the lock file cannot be opened, but leave the socket alone, since only the lock's
    // holder may replace it.
    if (locked == 0) guard->listen(socket_path);
    return {std::move(guard)};
}

}  // namespace tarvix_uploader_lib::platform
