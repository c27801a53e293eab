#include "platform/linux/way_watch.hpp"

#include <sys/stat.h>

#include <deque>
#include <system_error>
#include <utility>

namespace tarvix_uploader_lib::platform {

namespace fs = std::filesystem;

namespace {

/// Everything that changes where a name in a watched folder leads, or the folder itself. Added to
/// a watch the owner may hold on the same folder, never taking from it; a link in a folder's place
/// is not followed (the folder it lies in sees it come).
constexpr std::uint32_t kWayMask = IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF |
                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
/// As the kernel resolves paths: more links than this on one way is a loop.
constexpr int kMaxLinks = 40;
/// A bound on the names walked, links' targets included.
constexpr int kMaxSteps = 4096;

/// The names of `path` after its root, in order.
std::deque<std::string> names_of(const fs::path& path) {
    std::deque<std::string> names;
    for (const fs::path& part : path.relative_path()) names.push_back(part.string());
    return names;
}

}  // namespace

WayWatch::WayWatch(int inotify_fd, fs::path target, std::function<bool(int)> shared)
    : fd_(inotify_fd), target_([&] {
          std::error_code ec;
          fs::path absolute = fs::absolute(target, ec);
          return ec ? target : absolute;
      }()),
      shared_(std::move(shared)) {}

void WayWatch::follow() {
    std::map<int, std::set<std::string>> next;
    // `at` is always a folder reached name by name from the root, never through a link, so its
    // parent is the real one (a ".." after a link goes where the kernel would go).
    fs::path at = target_.root_path().empty() ? fs::path("/") : target_.root_path();
    std::deque<std::string> names = names_of(target_);
    int links = 0;
    for (int step = 0; step < kMaxSteps && !names.empty(); ++step) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            at = at.parent_path();
            continue;
        }
        // The folder is watched before the name is looked up in it: whatever happens to the name
        // from now on shows as an event, so nothing falls between the look and the watch.
        const int wd = ::inotify_add_watch(fd_, at.c_str(), kWayMask);
        if (wd >= 0) next[wd].insert(name);
        const fs::path here = at / name;
        struct stat st {};
        if (::lstat(here.c_str(), &st) != 0) break;  // not there (yet), or not to be entered
        if (S_ISLNK(st.st_mode)) {
            std::error_code ec;
            const fs::path pointed = fs::read_symlink(here, ec);
            if (ec || ++links > kMaxLinks) break;
            std::deque<std::string> rest = names_of(pointed);
            names.insert(names.begin(), rest.begin(), rest.end());
            if (pointed.is_absolute()) at = pointed.root_path();
            continue;
        }
        if (!S_ISDIR(st.st_mode) || names.empty()) break;  // a file in the way, or the target itself
        at = here;
    }
    for (const auto& [wd, names_there] : names_) {
        if (!next.contains(wd) && !(shared_ && shared_(wd))) ::inotify_rm_watch(fd_, wd);
    }
    names_ = std::move(next);
}

bool WayWatch::concerns(const inotify_event& event) {
    const auto found = names_.find(event.wd);
    if (found == names_.end()) return false;
    if (event.mask & IN_IGNORED) {
        names_.erase(found);
        return true;
    }
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) return true;
    return event.len > 0 && found->second.contains(event.name);
}

}  // namespace tarvix_uploader_lib::platform
