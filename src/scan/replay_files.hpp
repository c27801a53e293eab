#pragma once
/// Finding replay files on disk: the bounded recursive walk of a replay folder, the split of a
/// file list into files the ledger already knows unchanged and new ones, and the small blocking
/// jobs the loops and commands run over a folder. Everything here blocks; callers run it on the
/// blocking pool. Paths are compared only through `ledger::path_key`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ledger/ledger.hpp"
#include "model/scan_file.hpp"
#include "state/account_folders.hpp"

namespace tarvix_uploader_lib::scan {

/// One replay file found on disk: path, size and last-write time in milliseconds since the Unix
/// epoch. A size or time of 0 stands for a value that is not known.
using model::ScanFile;

/// True when the file name's extension (after its last dot) is "StormReplay" in any ASCII
/// letter case.
[[nodiscard]] bool is_storm_replay(const std::filesystem::path& path);
/// The same test on a bare file name.
[[nodiscard]] bool is_storm_replay_name(std::string_view name);

/// The (size, modified_ms) of a file's metadata by the ScanFile rules: 0 for a time before the
/// Unix epoch. For the command that turns chosen files into ScanFiles.
[[nodiscard]] ScanFile scan_file_of(const std::filesystem::path& path);

/// True when the folder, made canonical (or as given when that fails), has no parent: "/", or an
/// empty path.
[[nodiscard]] bool is_filesystem_root(const std::filesystem::path& folder);

/// The most directory entries one walk takes, and the deepest level it returns files from. The
/// depth is what a Wine or Proton prefix chosen as the replay folder needs: from Steam's
/// compatdata/<app id> folder a replay lies 12 levels down (pfx/drive_c/users/<user>/Documents/
/// Heroes of the Storm/Accounts/<account>/<toon>/Replays/Multiplayer/<file>). The folder watcher
/// watches to the same depth, so what a scan finds and what the watcher sees agree.
inline constexpr std::uint64_t kWalkEntryLimit = 200'000;
inline constexpr int kWalkMaxDepth = 12;
/// How deep the look for replays out of the walks' reach goes (nearer_replay_folder).
inline constexpr int kReachProbeDepth = 32;

/// The state of one bounded walk: the folders being listed (depth first, in the file system's
/// listing order) and the entries it may still take. Entries are examined relative to their open
/// folder, so a rescan of a large tree costs little more than one stat() per file.
class ReplayWalk {
public:
    explicit ReplayWalk(const std::filesystem::path& folder, std::uint64_t entry_limit = kWalkEntryLimit,
                        int max_depth = kWalkMaxDepth);
    ~ReplayWalk();
    ReplayWalk(const ReplayWalk&) = delete;
    ReplayWalk& operator=(const ReplayWalk&) = delete;

    /// The next replay file with its sort key (its last-write time in nanoseconds since the Unix
    /// epoch, negative before it, 0 when unknown) and its level (a file in the folder is at 1), or
    /// nothing at the end of the walk.
    struct Entry {
        std::int64_t sort_key = 0;
        ScanFile file;
        int level = 0;
    };
    [[nodiscard]] std::optional<Entry> next_replay_entry();

    /// After the end of the walk: true when the entry limit ended it while entries within its
    /// depth were still unlisted.
    [[nodiscard]] bool cut_short();

    /// Told of every folder the walk meets (`link` false) and of every link (`link` true, never
    /// followed), with its path, before the walk goes on. For looks that need more than the
    /// replay files; a plain walk has none.
    using FolderObserver = std::function<void(const std::string& path, bool link)>;
    void observe_folders(FolderObserver observer) { observer_ = std::move(observer); }

private:
    struct OpenFolder;
    /// Opens a folder to list (relative to `parent_fd`, or absolute when it is -1); false when it
    /// cannot be listed, which the walk passes over.
    bool enter(int parent_fd, const std::string& name, std::string path, int level);

    std::vector<OpenFolder> open_;
    std::uint64_t remaining_;
    int max_depth_;
    /// The walk's root when it is itself a replay file.
    std::optional<Entry> root_file_;
    FolderObserver observer_;
};

/// Every replay file under the folder, oldest first (stable on equal times). Symbolic links are
/// not followed, files deeper than 12 levels are not visited and at most 200000 entries are taken.
/// A filesystem root is refused with a warning. Never fails: problems shrink the list.
[[nodiscard]] std::vector<ScanFile> collect_replay_files(const std::filesystem::path& folder);

/// The folder to choose instead of one in which no replay would ever be seen, and why.
struct NearerReplayFolder {
    std::filesystem::path folder;
    /// False: the replays lie deeper than the walks and the watcher go. True: the game's
    /// "Accounts" folder is reached only through a link below the chosen folder (a Wine prefix
    /// links its user's Documents to the home folder's), and walks never follow links.
    bool behind_link = false;
    /// True: `folder` does not exist yet; the Wine user's Documents link leads to a folder that
    /// has not been made (the game makes its folder there on its first run).
    bool missing = false;

    friend bool operator==(const NearerReplayFolder&, const NearerReplayFolder&) = default;
};

/// The folder to choose instead of `folder`, from one walk down to kReachProbeDepth levels within
/// the entry limit:
/// - when every replay in it lies deeper than the walks and the watcher go (kWalkMaxDepth
///   levels): the "Accounts" folder above the first such replay found, else the folder that
///   holds it;
/// - when it holds no replay and no "Accounts" folder, but a link in it (at most
///   kMaxLinksLookedBehind of them) leads to one ("Heroes of the Storm/Accounts" behind a link,
///   "Accounts" behind one named "Heroes of the Storm", or a link named "Accounts"): that
///   folder's real path (behind_link);
/// - else, when a Wine user's Documents in it is a link (drive_c/users/<user>/Documents or
///   "My Documents"), the game not having run there yet: the link's real folder (behind_link),
///   where the game will make its folder; when the link leads nowhere yet, the folder it names
///   (behind_link and missing).
/// Nothing when a replay lies within reach, nothing out of reach is found, or the entry limit
/// ended the look first; a filesystem root is not looked at.
[[nodiscard]] std::optional<NearerReplayFolder> nearer_replay_folder(const std::filesystem::path& folder);
/// How many links one look for a replay folder behind a link follows, at most (one stat each).
inline constexpr std::size_t kMaxLinksLookedBehind = 256;

/// What the known-file split leaves.
struct KnownSplit {
    std::vector<ScanFile> remaining;
    std::uint64_t settled = 0;
    std::uint64_t skipped = 0;
};

/// Drops every file the ledger knows unchanged (same path key, size and time) with a settled
/// row, counting the skipped ones apart. Files with a size or time of 0 always stay.
[[nodiscard]] KnownSplit count_known_files_on_disk(const ledger::Ledger& ledger, std::vector<ScanFile> files);

/// The hourly check: true when some replay under the folder that the account-folder selection
/// allows has an unknown size or time, or is neither settled in the ledger nor waiting for a later
/// retry at `now`.
[[nodiscard]] bool has_unhandled_replay_files(const std::filesystem::path& folder,
                                              const state::AccountFolderSelection& selection,
                                              const ledger::Ledger& ledger, std::chrono::sys_seconds now);

/// The files of a folder scan: the walk, then the account-folder selection.
[[nodiscard]] std::vector<ScanFile> collect_selected_replay_files(const std::filesystem::path& folder,
                                                                  const state::AccountFolderSelection& selection);

/// The newest replay under the folder (the later one of equal times).
[[nodiscard]] std::optional<ScanFile> newest_replay_file(const std::filesystem::path& folder);

}  // namespace tarvix_uploader_lib::scan
