#include "platform/change_notifier.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/linux/inotify_channel.hpp"
#include "platform/linux/way_watch.hpp"

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
/// How often a pending batch looks at the clock when the clock is not the real one.
constexpr std::chrono::milliseconds kMaxTick{50};
/// A path that keeps changing is held at most this many debounce times.
constexpr int kMaxHold = 2;

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

/// Which folder a path names: its device and inode.
struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

/// What lies at `path` now (links followed); none when nothing does.
std::optional<Identity> identity_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return Identity{st.st_dev, st.st_ino};
}

/// A path that changed and is not yet released.
struct Pending {
    ChangeKind kind = ChangeKind::Other;
    std::chrono::steady_clock::time_point first_seen;
    std::chrono::steady_clock::time_point last_seen;
};

/// A watch over one folder tree with inotify: one watch descriptor per folder (down to the depth
/// limit), new folders are added as they appear, and changes wait in a per-path table until they
/// have settled.
class InotifyNotifier final : public ChangeNotifier {
public:
    InotifyNotifier(InotifyChannel channel, std::chrono::milliseconds debounce, ChangeHandler handler,
                    std::shared_ptr<runtime::Clock> clock, WatchLimits limits)
        : channel_(std::move(channel)),
          debounce_(debounce),
          handler_(std::move(handler)),
          clock_(std::move(clock)),
          real_clock_(clock_ == runtime::Clock::system()),
          limits_(limits) {}

    ~InotifyNotifier() override {
        if (thread_.joinable()) {
            thread_.request_stop();
            channel_.wake();
            thread_.join();
        }
    }

    /// Watches the way to `root`, then `root` and its folders. An error when the root itself
    /// cannot be watched, a folder below it cannot be watched, or the tree is larger than the
    /// limits allow; `missing` when the root was not there (or no folder) at some point of it.
    /// No text: the watch stands.
    WatchStartError watch_tree(const fs::path& root) {
        root_ = root;
        // The way first: from now on a change on it is an event, so the root cannot leave its
        // path unseen between the look below and the thread's start.
        way_.emplace(channel_.fd(), root, [this](int wd) { return folders_.contains(wd); });
        way_->follow();
        root_identity_ = identity_of(root);
        std::vector<std::string> errors;
        const bool watched = scan_tree(nullptr, errors);
        if (!errors.empty()) return {errors.front(), root_missing_};
        if (!watched || !root_still_there()) {
            // It went, or was replaced, while its folders were being watched.
            return {os_error_text(ENOENT), true};
        }
        return {};
    }

    void start() {
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }

private:
    /// A watched folder and its depth below the root (the root is 0).
    struct Folder {
        fs::path path;
        int depth = 0;
    };

    [[nodiscard]] std::string too_many_entries_text() const {
        return "the folder tree holds more than " + std::to_string(limits_.max_entries) +
               " entries within " + std::to_string(limits_.max_depth) + " levels, more than the watcher looks at";
    }

    /// Adds the watch of one folder; false (and an error) when it cannot be watched. A folder
    /// below the root that is gone, or is no folder any more, has no watch and is no error: its
    /// going was seen by the folder it was in.
    bool add_watch(const fs::path& dir, int depth, std::vector<std::string>& errors) {
        const int wd = ::inotify_add_watch(channel_.fd(), dir.c_str(), kWatchMask | IN_ONLYDIR);
        if (wd < 0) {
            const int err = errno;
            const bool gone = err == ENOENT || err == ENOTDIR;
            if (gone && dir != root_) return false;
            if (gone) root_missing_ = true;
            // ENOSPC here is the per-user limit on watches, not a full disk.
            const std::string reason = err == ENOSPC ? "the system's limit on watched folders was reached "
                                                       "(fs.inotify.max_user_watches)"
                                                     : os_error_text(err);
            errors.push_back(dir == root_ ? reason : "Could not watch " + dir.string() + ": " + reason);
            return false;
        }
        if (dir == root_) root_wd_ = wd;
        folders_[wd] = Folder{dir, depth};
        return true;
    }

    /// Whether the root's path still names the folder the watch was started on. A move or
    /// removal on the way to it (or of it) that was undone before its event was read leaves
    /// the watch as good as it was.
    [[nodiscard]] bool root_still_there() const {
        return root_identity_.has_value() && identity_of(root_) == root_identity_;
    }

    /// Adds watches for the folders below `dir` (itself at `depth`) down to the depth limit,
    /// looking at no more than the entry limit. With `found`, also records the entries found, so
    /// files written into a new folder before its watch existed are not missed. False when the
    /// entry limit cut the walk short.
    bool add_subfolders(const fs::path& dir, int depth, std::vector<DebouncedChange>* found,
                        std::vector<std::string>& errors) {
        std::uint64_t budget = limits_.max_entries;
        std::error_code ec;
        fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (budget == 0) {
                errors.push_back(too_many_entries_text());
                return false;
            }
            --budget;
            const fs::directory_entry& entry = *it;
            const int entry_depth = depth + it.depth() + 1;
            if (found) found->push_back({entry.path(), ChangeKind::Create});
            std::error_code type_error;
            if (!entry.is_directory(type_error) || entry.is_symlink(type_error)) continue;
            if (entry_depth >= limits_.max_depth) {
                // Listed, but neither watched nor entered.
                it.disable_recursion_pending();
                continue;
            }
            (void)add_watch(entry.path(), entry_depth, errors);
        }
        return true;
    }

    /// Builds the watch list from the tree as it is now: the root and every folder below it.
    /// Watches of folders no longer found are dropped. With `found`, every entry is also recorded.
    /// False when the root itself cannot be watched.
    bool scan_tree(std::vector<DebouncedChange>* found, std::vector<std::string>& errors) {
        const auto previous = std::exchange(folders_, {});
        const bool root_watched = add_watch(root_, 0, errors);
        if (root_watched) (void)add_subfolders(root_, 0, found, errors);
        for (const auto& [wd, folder] : previous) {
            if (!folders_.contains(wd)) ::inotify_rm_watch(channel_.fd(), wd);
        }
        return root_watched;
    }

    /// The kernel dropped events because its queue was full: which paths changed, and which new
    /// folders now need a watch, is unknown. The tree is walked again, its folders watched, and
    /// every entry reported as changed, so no change is lost (callers look at each path anyway).
    void resync(std::vector<std::string>& errors) {
        // The lost events may have told that the root moved.
        if (!root_still_there()) {
            root_lost_ = true;
            return;
        }
        errors.emplace_back("Too many file changes at once; the watched folder was scanned again");
        way_changed_ = true;  // what was lost may have been about the way
        std::vector<DebouncedChange> found;
        (void)scan_tree(&found, errors);
        for (const auto& f : found) note(f.path, ChangeKind::Other);
    }

    void forget_folder(const fs::path& dir) {
        for (auto it = folders_.begin(); it != folders_.end();) {
            const auto rel = it->second.path.lexically_relative(dir);
            if (!rel.empty() && *rel.begin() != "..") {
                ::inotify_rm_watch(channel_.fd(), it->first);
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void note(const fs::path& path, ChangeKind kind) {
        const auto now = clock_->steady_now();
        const auto [slot, added] = pending_.try_emplace(path);
        if (added) slot->second.first_seen = now;
        slot->second.kind = kind;
        slot->second.last_seen = now;
    }

    /// When a path is released: once it has been quiet for the debounce time, but no later than
    /// kMaxHold debounce times after its first unreleased change, so a path that keeps changing
    /// (a file written without pause) is still reported within a few seconds.
    [[nodiscard]] std::chrono::steady_clock::time_point due(const Pending& p) const {
        return std::min(p.last_seen + debounce_, p.first_seen + kMaxHold * debounce_);
    }

    void read_events(std::vector<std::string>& errors) {
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(channel_.fd(), buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN) errors.push_back(os_error_text(errno));
                return;
            }
            if (n == 0) return;
            ssize_t off = 0;
            while (off < n && !root_lost_) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buffer + off);
                off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                handle(*ev, errors);
            }
            if (root_lost_) return;
        }
    }

    void handle(const inotify_event& ev, std::vector<std::string>& errors) {
        if (ev.mask & IN_Q_OVERFLOW) {
            resync(errors);
            return;
        }
        if (way_->owns(ev.wd)) {
            if (way_->concerns(ev)) way_changed_ = true;
            if (!folders_.contains(ev.wd)) return;
        }
        if (ev.wd == root_wd_ && (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT | IN_IGNORED))) {
            // The watched folder itself is gone: its watch (and with it every path reported
            // below it) no longer stands for what lies at the root's path.
            root_lost_ = true;
            return;
        }
        if (ev.wd == root_wd_ && (ev.mask & IN_MOVE_SELF)) {
            way_changed_ = true;  // moved, and maybe back
            return;
        }
        const auto folder = folders_.find(ev.wd);
        if (ev.mask & IN_IGNORED) {
            if (folder != folders_.end()) folders_.erase(folder);
            return;
        }
        if (folder == folders_.end()) return;
        if (ev.len == 0) {
            // The watched folder itself went away or moved.
            if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) note(folder->second.path, ChangeKind::Remove);
            return;
        }
        const fs::path path = folder->second.path / ev.name;
        const int depth = folder->second.depth + 1;
        ChangeKind kind = ChangeKind::Modify;
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) kind = ChangeKind::Create;
        if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) kind = ChangeKind::Remove;
        if (ev.mask & IN_ATTRIB) kind = ChangeKind::Other;
        note(path, kind);
        if (ev.mask & IN_ISDIR) {
            if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) && depth < limits_.max_depth) {
                (void)add_watch(path, depth, errors);
                std::vector<DebouncedChange> found;
                (void)add_subfolders(path, depth, &found, errors);
                for (const auto& f : found) note(f.path, f.kind);
            } else if (ev.mask & IN_MOVED_FROM) {
                forget_folder(path);
            }
        }
    }

    /// Paths that are due, in path order.
    std::vector<DebouncedChange> take_settled() {
        std::vector<DebouncedChange> settled;
        const auto now = clock_->steady_now();
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (due(it->second) <= now) {
                settled.push_back({it->first, it->second.kind});
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        return settled;
    }

    int poll_timeout_ms() const {
        if (pending_.empty()) return -1;
        auto next = due(pending_.begin()->second);
        for (const auto& [path, p] : pending_) next = std::min(next, due(p));
        auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - clock_->steady_now());
        if (wait.count() < 0) wait = std::chrono::milliseconds{0};
        if (!real_clock_) wait = std::min(wait, kMaxTick);
        return static_cast<int>(std::min<std::int64_t>(wait.count(), 60'000));
    }

    void run(const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            const InotifyChannel::Ready ready = channel_.wait(poll_timeout_ms());
            if (stop.stop_requested()) return;
            std::vector<std::string> errors;
            if (ready.error != 0) errors.push_back(os_error_text(ready.error));
            if (ready.events) read_events(errors);
            const bool way_changed = std::exchange(way_changed_, false);
            if (way_changed && !root_lost_ && !root_still_there()) root_lost_ = true;
            for (auto& e : errors) handler_(ChangeDelivery{{}, std::move(e), false});
            if (root_lost_) {
                pending_.clear();
                handler_(ChangeDelivery{{}, "The watched folder " + root_.string() + " was removed, moved or unmounted",
                                        true});
                // Quiet from now on: wait only for the stop.
                while (!stop.stop_requested()) channel_.wait_for_wake();
                return;
            }
            if (way_changed) {
                // Still there: a watch on the way that went (a folder renamed away and back is the
                // same folder, one removed and made again is not) is set again.
                way_->follow();
                handler_(ChangeDelivery{{}, std::nullopt, false, true});
            }
            if (auto settled = take_settled(); !settled.empty()) handler_(ChangeDelivery{std::move(settled), std::nullopt, false});
        }
    }

    const InotifyChannel channel_;
    const std::chrono::milliseconds debounce_;
    const ChangeHandler handler_;
    const std::shared_ptr<runtime::Clock> clock_;
    const bool real_clock_;
    const WatchLimits limits_;
    // Touched only by the notifier's thread once it runs.
    fs::path root_;
    int root_wd_ = -1;
    std::optional<Identity> root_identity_;
    bool root_lost_ = false;
    /// Set while the watch is set when the root's own watch found nothing there.
    bool root_missing_ = false;
    /// An event on the way to the root was read and not yet looked into.
    bool way_changed_ = false;
    std::unordered_map<int, Folder> folders_;
    /// The watches of the folders on the way to the root (set once the root is known).
    std::optional<WayWatch> way_;
    std::map<fs::path, Pending> pending_;
    std::jthread thread_;
};

}  // namespace

std::unique_ptr<ChangeNotifier> ChangeNotifier::create(const fs::path& root, std::chrono::milliseconds debounce,
                                                       ChangeHandler handler, std::shared_ptr<runtime::Clock> clock,
                                                       WatchStartError& error, WatchLimits limits) {
    int err = 0;
    std::optional<InotifyChannel> channel = InotifyChannel::open(err);
    if (!channel) {
        error = {os_error_text(err), false};
        return nullptr;
    }
    auto notifier = std::make_unique<InotifyNotifier>(std::move(*channel), debounce, std::move(handler),
                                                      clock ? std::move(clock) : runtime::Clock::system(), limits);
    if (WatchStartError failed = notifier->watch_tree(root); !failed.text.empty()) {
        error = std::move(failed);
        return nullptr;
    }
    notifier->start();
    return notifier;
}

}  // namespace tarvix_uploader_lib::platform
