#include "settings/newest_replay_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "util/file_time.hpp"
#include "util/unicode.hpp"

namespace tarvix_uploader_lib::settings {

namespace fs = std::filesystem;

namespace {

/// How long after a folder's last change its listing counts as settled: more than the coarsest
/// clock of a file system the game's folders lie on (2 s on FAT), and far more than the kernel's
/// timestamp tick.
constexpr std::chrono::seconds kSettleTime{2};

std::optional<NewestReplayIndex::Time> later(std::optional<NewestReplayIndex::Time> a,
                                             std::optional<NewestReplayIndex::Time> b) {
    if (!a) return b;
    if (!b) return a;
    return std::max(*a, *b);
}

}  // namespace

std::optional<NewestReplayIndex::Time> NewestReplayIndex::newest(const fs::path& root) {
    std::size_t budget = kNewestReplayBudget;
    return visit(root, 0, budget);
}

void NewestReplayIndex::end_look() {
    std::erase_if(folders_, [look = look_](const auto& entry) { return entry.second.look != look; });
    ++look_;
}

std::optional<NewestReplayIndex::Time> NewestReplayIndex::visit(const fs::path& dir, int level, std::size_t& budget) {
    // The root is followed when it is a link (a Documents folder may be one); below it only real
    // folders are entered, as the listing below keeps them.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;

    Folder& folder = folders_[dir.native()];
    const bool same = !folder.unsettled && folder.mtime_s == st.st_mtim.tv_sec &&
                      folder.mtime_ns == st.st_mtim.tv_nsec && folder.inode == st.st_ino &&
                      folder.device == st.st_dev;
    if (!same && budget > 0) {
        ++listings_;
        folder.mtime_s = st.st_mtim.tv_sec;
        folder.mtime_ns = st.st_mtim.tv_nsec;
        folder.inode = st.st_ino;
        folder.device = st.st_dev;
        folder.subfolders.clear();
        folder.newest_here.reset();
        bool complete = true;
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            if (budget == 0) {
                complete = false;
                break;
            }
            --budget;
            std::error_code type_ec;
            const fs::file_status status = it->symlink_status(type_ec);
            if (type_ec) continue;
            const std::string name = it->path().filename().string();
            if (fs::is_directory(status)) {
                if (level + 1 < kNewestReplayDepth) folder.subfolders.push_back(name);
                continue;
            }
            if (!fs::is_regular_file(status) || !util::has_extension_ignoring_case(name, "StormReplay")) continue;
            struct stat file {};
            if (::lstat(it->path().c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
            folder.newest_here = later(folder.newest_here, util::modified_time(file));
        }
        std::sort(folder.subfolders.begin(), folder.subfolders.end());
        // A listing cut short, failed, or made within the settle time of the folder's change is
        // made again by the next look.
        const auto changed = util::modified_time(st);
        folder.unsettled = ec || !complete || std::chrono::system_clock::now() - changed < kSettleTime;
    }
    folder.look = look_;

    std::optional<Time> newest = folder.newest_here;
    // Visiting a sub-folder adds to the map; a rehash moves no element, so `folder` stays valid.
    for (const std::string& name : folder.subfolders) newest = later(newest, visit(dir / name, level + 1, budget));
    return newest;
}

}  // namespace tarvix_uploader_lib::settings
