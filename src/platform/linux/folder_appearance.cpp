#include "platform/folder_appearance.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/linux/inotify_channel.hpp"
#include "platform/linux/way_watch.hpp"

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

bool is_folder(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

class InotifyFolderAppearance final : public FolderAppearance {
public:
    InotifyFolderAppearance(InotifyChannel channel, const fs::path& folder, FolderAppearedHandler appeared)
        : channel_(std::move(channel)), folder_(folder), way_(channel_.fd(), folder), appeared_(std::move(appeared)) {}

    ~InotifyFolderAppearance() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            channel_.wake();
            thread_.join();
        }
    }

    /// Watches the way to the folder as it is now; false when not one folder on it can be watched.
    bool follow() {
        way_.follow();
        return way_.watches() > 0;
    }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

private:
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
                // Lost events may have been about the way.
                if ((ev->mask & IN_Q_OVERFLOW) || way_.concerns(*ev)) relevant = true;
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
            way_.follow();
            look();
        }
    }

    const InotifyChannel channel_;
    const fs::path folder_;
    // Touched only by the watch's thread once it runs.
    WayWatch way_;
    const FolderAppearedHandler appeared_;
    std::jthread thread_;
};

}  // namespace

std::unique_ptr<FolderAppearance> FolderAppearance::create(const fs::path& folder, FolderAppearedHandler appeared,
                                                           std::string& error) {
    int err = 0;
    std::optional<InotifyChannel> channel = InotifyChannel::open(err);
    if (!channel) {
        error = std::error_code(err, std::system_category()).message();
        return nullptr;
    }
    auto watch = std::make_unique<InotifyFolderAppearance>(std::move(*channel), folder, std::move(appeared));
    if (!watch->follow()) {
        error = "no folder on the way to " + folder.string() + " can be watched";
        return nullptr;
    }
    watch->start();
    return watch;
}

}  // namespace tarvix_uploader_lib::platform
