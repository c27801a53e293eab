#pragma once
/// The newest replay of each candidate replay folder, for the default replay folder's looks. The
/// default is looked for again every minute, across every Wine and Proton prefix: walking every
/// replay each time would cost a long-time player thousands of file reads a minute. A folder's
/// own last-write time moves whenever an entry is made, removed or renamed in it, so the index
/// remembers each folder's listing with that time and lists again only the folders whose time
/// moved; a look over unchanged folders reads one stat per folder and no replay at all.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvix_uploader_lib::settings {

/// Replays lie at Accounts/<account>/<toon>/Replays/Multiplayer: five levels below the Accounts
/// folder. Folders further down are not looked in.
inline constexpr int kNewestReplayDepth = 5;
/// Entries one look lists under one replay folder, at most; folders left unlisted are listed by a
/// later look.
inline constexpr std::size_t kNewestReplayBudget = 50'000;

/// Remembers the replay folders' listings between looks. Not thread-safe: its owner serialises
/// the looks.
class NewestReplayIndex {
public:
    using Time = std::chrono::system_clock::time_point;

    /// The last-write time of the newest `.StormReplay` file under `root` (ASCII case ignored;
    /// links below `root` not followed); none when it holds none. Blocking: one stat per folder,
    /// and a listing of each folder new or changed since the last look.
    [[nodiscard]] std::optional<Time> newest(const std::filesystem::path& root);

    /// Ends one look: forgets the folders it did not reach (candidates or folders that are gone).
    void end_look();

    /// Folders listed since this index was made (the work a look could not take from memory).
    [[nodiscard]] std::uint64_t listings() const { return listings_; }

private:
    struct Folder {
        /// The folder's own last-write time and identity when it was listed.
        std::int64_t mtime_s = 0;
        std::int64_t mtime_ns = 0;
        ino_t inode = 0;
        dev_t device = 0;
        /// The listing was made so soon after the folder's last change that an entry made in the
        /// same tick of the file system's clock would not have moved its time: list it again.
        bool unsettled = true;
        std::vector<std::string> subfolders;
        std::optional<Time> newest_here;
        std::uint64_t look = 0;
    };

    std::optional<Time> visit(const std::filesystem::path& dir, int level, std::size_t& budget);

    std::unordered_map<std::string, Folder> folders_;
    std::uint64_t look_ = 1;
    std::uint64_t listings_ = 0;
};

}  // namespace tarvix_uploader_lib::settings
