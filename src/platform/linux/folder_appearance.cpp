#include "platform/folder_appearance.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/inotify_channel.hpp"

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

/// Whatever can bring the next name on the way, or take away the folder watched.
constexpr std::uint32_t kMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
/// A watch set while levels are being made looks again this many times before it waits for the
/// next change.
constexpr int kMaxFollowRounds = 64;

std::string os_error_text(int err) { return std::error_code(err, std::system_category()).message(); }

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

/// `folder` as an absolute path without a trailing separator, so that its parents are the
/// folders on the way to it.
fs::path plain_path(const fs::path& folder) {
    std::error_code ec;
    fs::path p = fs::absolute(folder, ec).lexically_normal();
    if (ec) p = folder.lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

class InotifyFolderAppearance final : public FolderAppearance {
public:
    InotifyFolderAppearance(InotifyChannel channel, fs::path folder, FolderAppearedHandler appeared)
        : channel_(std::move(channel)), folder_(std::move(folder)), appeared_(std::move(appeared)) {}

    ~InotifyFolderAppearance() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            channel_.wake();
            thread_.join();
        }
    }

    /// Watches the nearest folder that exists on the way to the folder waited for. Levels made
    /// while the watch was being set are followed at once. False (and `error_`) when no folder on
    /// the way exists or the nearest cannot be watched.
    bool follow() {
        for (int round = 0; round < kMaxFollowRounds; ++round) {
            const std::optional<fs::path> base = nearest_existing_above();
            if (!base) {
                error_ = "no folder on the way to " + folder_.string() + " exists";
                return drop_watch();
            }
            const int wd = ::inotify_add_watch(channel_.fd(), base->c_str(), kMask);
            // Gone (or no folder any more) between the look and the watch, as while the folders
            // on the way are being removed: look for the nearest one again.
            if (wd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
            if (wd < 0) {
                error_ = "Could not watch " + base->string() + ": " + os_error_text(errno);
                return drop_watch();
            }
            // The same folder keeps its watch; another one's replaces the old.
            if (wd_ >= 0 && wd_ != wd) ::inotify_rm_watch(channel_.fd(), wd_);
            wd_ = wd;
            next_name_ = *folder_.lexically_relative(*base).begin();
            if (nearest_existing_above() == base) return true;
        }
        return true;  // still being made: the watch set last sees the next level
    }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    [[nodiscard]] const std::string& error() const { return error_; }

private:
    /// The deepest existing folder strictly above the folder waited for.
    [[nodiscard]] std::optional<fs::path> nearest_existing_above() const {
        for (fs::path p = folder_.parent_path(); !p.empty(); p = p.parent_path()) {
            if (is_folder(p)) return p;
            if (p == p.parent_path()) break;
        }
        return std::nullopt;
    }

    bool drop_watch() {
        if (wd_ >= 0) ::inotify_rm_watch(channel_.fd(), wd_);
        wd_ = -1;
        return false;
    }

    /// Reads what is queued; true when any of it concerns the way to the folder.
    bool read_events() {
        alignas(inotify_event) char buffer[16 * 1024];
        bool relevant = false;
        for (;;) {
            const ssize_t n = ::read(channel_.fd(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return relevant;
            for (ssize_t off = 0; off < n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_Q_OVERFLOW) relevant = true;
                if (ev->wd != wd_) continue;  // a watch given up already
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) relevant = true;
                if (ev->len > 0 && next_name_ == ev->name) relevant = true;
            }
        }
    }

    /// Tells the handler when the folder is there.
    void look() {
        if (is_folder(folder_)) appeared_();
    }

    void run(const std::stop_token& stop) {
        look();
        while (!stop.stop_requested()) {
            const InotifyChannel::Ready ready = channel_.wait(-1);
            if (stop.stop_requested()) return;
            if (ready.error != 0) return;  // a broken handle: this watch ends here
            if (!ready.events) continue;
            if (!read_events()) continue;
            // A watch that cannot be set again leaves the thread waiting for the stop alone.
            (void)follow();
            look();
        }
    }

    const InotifyChannel channel_;
    const fs::path folder_;
    const FolderAppearedHandler appeared_;
    // Touched only by the watch's thread once it runs.
    int wd_ = -1;
    fs::path next_name_;
    std::string error_;
    std::jthread thread_;
};

}  // namespace

std::unique_ptr<FolderAppearance> FolderAppearance::create(const fs::path& folder, FolderAppearedHandler appeared,
                                                           std::string& error) {
    int err = 0;
    std::optional<InotifyChannel> channel = InotifyChannel::open(err);
    if (!channel) {
        error = os_error_text(err);
        return nullptr;
    }
    auto watch = std::make_unique<InotifyFolderAppearance>(std::move(*channel), plain_path(folder), std::move(appeared));
    if (!watch->follow()) {
        error = watch->error();
        return nullptr;
    }
    watch->start();
    return watch;
}

}  // namespace tarvix_uploader_lib::platform
